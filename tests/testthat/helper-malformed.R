# Malformed inputs, one row per size or map check, and the module's entry points
# that each row must pass through with the same R error.  Shared by
# test-checks.R and tools/malformed.R (the valgrind run), which also sources
# helper-tarnik.R first: nothing here runs at load time.

# The base case every row breaks: 4 sites, 3 occasions, 2 covariates, the
# fields of W switched on; beta and alpha have 2 elements, the parameter
# vector 33 positions (2 + 2 + 2 + 2 + 1 + 4 + 4 + 4 + 8 + 4).
tk_malformed_base <- function() tk_case(n_site = 4, n_occasion = 3, n_cov = 2, use_svc = 1,
                                        seed = 11)

# A map factor for MakeADFun that lets the first two elements of x share a level.
tk_share_map <- function(x) factor(c(1, seq_along(x)[-1] - 1))

# A hand-made map on one parameter element: the element then holds `values`
# and takes its positions through `map` (0-based codes, negative = fixed).
tk_hand_map <- function(x, map, nlevels, values = rep(0, max(nlevels, 0))) {
  structure(values, shape = x, map = map, nlevels = nlevels)
}

# Each row: `name`, `change` (case -> broken case), `message` (a regular
# expression that names the input and the sizes), and `map` (case -> the map
# list given to MakeADFun for that row; NULL: MakeADFun without a map, the
# row's own hand-made attributes reach the module).
tk_malformed_rows <- function() {
  row <- function(name, change, message, map = function(case) list(xi_t = factor(NA)))
    list(name = name, change = change, message = message, map = map)
  on_param <- function(key) function(case) setNames(list(tk_share_map(case$parameters[[key]])), key)
  d <- function(f) function(case) { case$data <- f(case$data); case }
  p <- function(f) function(case) { case$parameters <- f(case$parameters); case }
  list(
    # D: at least n_site x n_site, or rows of W x rows of W when W's columns are fields
    row("D with fewer rows than n_site", d(function(x) { x$D <- x$D[-4, ]; x }),
        "'D' is 3 x 4 but the model needs at least 4 x 4 \\(n_site x n_site\\)"),
    row("D with fewer columns than n_site", d(function(x) { x$D <- x$D[, -4]; x }),
        "'D' is 4 x 3 but the model needs at least 4 x 4 \\(n_site x n_site\\)"),
    row("D smaller than the rows of W with use_svc 1",
        p(function(x) { x$W <- rbind(x$W, 0.1, 0.2); x }),
        "'D' is 4 x 4 but the model needs at least 6 x 6 \\(rows of 'W' x rows of 'W'\\)",
        on_param("W")),
    # Zmu, Zsig: at least n_site rows, exactly as many columns as beta, alpha
    row("Zmu with fewer rows than n_site", d(function(x) { x$Zmu <- x$Zmu[-4, ]; x }),
        "'Zmu' has 3 rows but the model needs at least 4 \\(n_site = 4\\)"),
    row("Zmu with more columns than beta", d(function(x) { x$Zmu <- cbind(x$Zmu, 1); x }),
        "'Zmu' has 3 columns but the model needs exactly 2 \\(length of 'beta' = 2\\)",
        on_param("beta")),
    row("beta longer than the columns of Zmu", p(function(x) { x$beta <- c(x$beta, 1); x }),
        "'Zmu' has 2 columns but the model needs exactly 3 \\(length of 'beta' = 3\\)",
        on_param("beta")),
    row("Zsig with fewer rows than n_site", d(function(x) { x$Zsig <- x$Zsig[-4, ]; x }),
        "'Zsig' has 3 rows but the model needs at least 4 \\(n_site = 4\\)"),
    row("Zsig with fewer columns than alpha",
        d(function(x) { x$Zsig <- x$Zsig[, 1, drop = FALSE]; x }),
        "'Zsig' has 1 columns but the model needs exactly 2 \\(length of 'alpha' = 2\\)",
        on_param("alpha")),
    row("alpha shorter than the columns of Zsig", p(function(x) { x$alpha <- x$alpha[1]; x }),
        "'Zsig' has 2 columns but the model needs exactly 1 \\(length of 'alpha' = 1\\)"),
    # X: at least n_occasion rows
    row("X with fewer rows than n_occasion", d(function(x) { x$X <- x$X[-3, , drop = FALSE]; x }),
        "'X' has 2 rows but the model needs at least 3 \\(n_occasion = 3\\)"),
    # gamma at least n_cov, delta exactly n_cov
    row("gamma shorter than n_cov", p(function(x) { x$gamma <- x$gamma[1]; x }),
        "'gamma' has 1 elements but the model needs at least 2 \\(n_cov = 2\\)"),
    row("delta shorter than n_cov", p(function(x) { x$delta <- x$delta[1]; x }),
        "'delta' has 1 elements but the model needs exactly 2 \\(n_cov = 2\\)"),
    row("delta longer than n_cov", p(function(x) { x$delta <- c(x$delta, 0); x }),
        "'delta' has 3 elements but the model needs exactly 2 \\(n_cov = 2\\)",
        on_param("delta")),
    # w0, v0: exactly n_site
    row("w0 shorter than n_site", p(function(x) { x$w0 <- x$w0[-4]; x }),
        "'w0' has 3 elements but the model needs exactly 4 \\(n_site = 4\\)", on_param("w0")),
    row("w0 longer than n_site", p(function(x) { x$w0 <- c(x$w0, 0); x }),
        "'w0' has 5 elements but the model needs exactly 4 \\(n_site = 4\\)"),
    row("v0 shorter than n_site", p(function(x) { x$v0 <- x$v0[-4]; x }),
        "'v0' has 3 elements but the model needs exactly 4 \\(n_site = 4\\)"),
    row("v0 longer than n_site", p(function(x) { x$v0 <- c(x$v0, 0); x }),
        "'v0' has 5 elements but the model needs exactly 4 \\(n_site = 4\\)", on_param("v0")),
    # W: at least n_site x n_cov, whatever use_svc is
    row("W with fewer rows than n_site", p(function(x) { x$W <- x$W[-4, ]; x }),
        "'W' is 3 x 2 but the model needs at least 4 x 2 \\(n_site x n_cov\\)", on_param("W")),
    row("W with fewer columns than n_cov", p(function(x) { x$W <- x$W[, 1, drop = FALSE]; x }),
        "'W' is 4 x 1 but the model needs at least 4 x 2 \\(n_site x n_cov\\)"),
    row("W with fewer columns than n_cov, use_svc 0",
        function(case) {
          case$data$use_svc <- 0
          case$parameters$W <- case$parameters$W[, 1, drop = FALSE]
          case
        },
        "'W' is 4 x 1 but the model needs at least 4 x 2 \\(n_site x n_cov\\)", on_param("W")),
    # the indexed vectors: at least n_cov + 2
    row("log_range shorter than n_cov + 2", p(function(x) { x$log_range <- x$log_range[-4]; x }),
        "'log_range' has 3 elements but the model needs at least 4 \\(n_cov \\+ 2 = 4\\)",
        on_param("log_range")),
    row("log_sd shorter than n_cov + 2", p(function(x) { x$log_sd <- x$log_sd[1]; x }),
        "'log_sd' has 1 elements but the model needs at least 4 \\(n_cov \\+ 2 = 4\\)"),
    row("pc_r0 shorter than n_cov + 2", d(function(x) { x$pc_r0 <- x$pc_r0[-4]; x }),
        "'pc_r0' has 3 elements but the model needs at least 4 \\(n_cov \\+ 2 = 4\\)"),
    row("pc_s0 empty", d(function(x) { x$pc_s0 <- numeric(0); x }),
        "'pc_s0' has 0 elements but the model needs at least 4 \\(n_cov \\+ 2 = 4\\)"),
    row("pc_r0 from the parameter list, shorter than n_cov + 2",
        function(case) {
          case$parameters <- c(list(pc_r0 = rep(0.1, 3)), case$parameters)
          case
        },
        "'pc_r0' has 3 elements but the model needs at least 4 \\(n_cov \\+ 2 = 4\\)",
        on_param("pc_r0")),
    # xi_ab: at least 2
    row("xi_ab with one element", d(function(x) { x$xi_ab <- 2; x }),
        "'xi_ab' has 1 elements but the model needs at least 2 \\(number of Beta shapes = 2\\)"),
    row("xi_ab empty", d(function(x) { x$xi_ab <- numeric(0); x }),
        "'xi_ab' has 0 elements but the model needs at least 2 \\(number of Beta shapes = 2\\)"),
    row("xi_ab from the parameter list with one element",
        function(case) {
          case$parameters <- c(list(xi_ab = 2), case$parameters)
          case
        },
        "'xi_ab' has 1 elements but the model needs at least 2 \\(number of Beta shapes = 2\\)"),
    # a dense covariance that int cannot index: 46341^2 > 2^31 - 1 (no D that
    # large is ever built: the check comes first)
    row("Y with 46341 sites", function(case) {
          case$data$Y <- matrix(0, 46341, 0)
          case$data$X <- matrix(0, 0, 2)
          case
        },
        "'Y' gives fields of 46341 sites: a dense 46341 x 46341 covariance is larger than the model can index"),
    row("W with 46341 rows, use_svc 1", p(function(x) { x$W <- matrix(0, 46341, 2); x }),
        "'W' gives fields of 46341 sites: a dense 46341 x 46341 covariance is larger than the model can index"),
    # hand-made maps (MakeADFun passes the attributes through unchanged)
    row("a map whose positions run past the parameter vector",
        p(function(x) { x$v0 <- tk_hand_map(x$v0, 0:3, 4L, values = 0); x }),
        "'v0' needs parameter positions 30 to 33 but the parameter vector has 30", NULL),
    row("an nlevels above the values held, so that a later read runs past the end",
        p(function(x) { x$log_sd <- tk_hand_map(x$log_sd, 0:3, 4L, values = 0); x }),
        "'v0' needs parameter positions 30 to 33 but the parameter vector has 30", NULL),
    row("a huge nlevels", p(function(x) { x$xi_t <- tk_hand_map(x$xi_t, 0L, .Machine$integer.max, 0); x }),
        "'xi_t' needs parameter positions 9 to 2147483655 but the parameter vector has 33", NULL),
    row("a map code at nlevels",
        p(function(x) { x$log_sd <- tk_hand_map(x$log_sd, c(0L, 1L, 2L, 4L), 4L); x }),
        "'log_sd' has the \"map\" code 4 at or above its \"nlevels\" 4", NULL),
    row("a map code far above nlevels on a matrix",
        p(function(x) { x$W <- tk_hand_map(x$W, c(0:6, 100000L), 8L); x }),
        "'W' has the \"map\" code 100000 at or above its \"nlevels\" 8", NULL),
    row("a map code at nlevels on pc_r0 from the parameter list",
        function(case) {
          case$parameters <- c(list(pc_r0 = tk_hand_map(rep(0.1, 4), c(0L, 0L, 1L, 2L), 2L)),
                               case$parameters)
          case
        },
        "'pc_r0' has the \"map\" code 2 at or above its \"nlevels\" 2", NULL),
    row("a shape attribute without map and nlevels",
        p(function(x) { x$log_sd <- structure(0, shape = x$log_sd); x }),
        "'log_sd' has a \"shape\" attribute but no integer \"map\" and \"nlevels\"", NULL),
    row("a shape with map but without nlevels",
        p(function(x) { x$w0 <- structure(0, shape = x$w0, map = c(0L, 0L, 0L, 0L)); x }),
        "'w0' has a \"shape\" attribute but no integer \"map\" and \"nlevels\"", NULL),
    row("a map of double storage",
        p(function(x) { x$log_sd <- tk_hand_map(x$log_sd, c(0, 1, 2, 3), 4L); x }),
        "'log_sd' has a \"shape\" attribute but no integer \"map\" and \"nlevels\"", NULL),
    row("a map shorter than the shape",
        p(function(x) { x$log_sd <- tk_hand_map(x$log_sd, 0:2, 3L); x }),
        "'log_sd' has a \"map\" of 3 codes but 4 elements", NULL),
    row("a negative nlevels",
        p(function(x) { x$log_sd <- tk_hand_map(x$log_sd, rep(-1L, 4), -1L, values = numeric(0)); x }),
        "'log_sd' has \"nlevels\" -1; it must not be negative", NULL)
  )
}

# The module's entry points at the .Call level, each given data and
# parameters: the objective tape, the double evaluation (an evaluation runs the
# model; building the object does not), the parameter order, the gradient tape
# and the Hessian tape (MakeADHessObject2).
tk_entry_points <- list(
  MakeADFunObject = function(data, parameters)
    TMB:::MakeADFunObject(data, parameters, tk_report_env(data), DLL = "Tarnik"),
  EvalDoubleFunObject = function(data, parameters) {
    f <- TMB:::MakeDoubleFunObject(data, parameters, tk_report_env(data), DLL = "Tarnik")
    TMB:::EvalDoubleFunObject(f, unlist(parameters))
  },
  getParameterOrder = function(data, parameters)
    TMB:::getParameterOrder(data, parameters, tk_report_env(data), DLL = "Tarnik"),
  MakeADGradObject = function(data, parameters)
    TMB:::MakeADGradObject(data, parameters, tk_report_env(data), DLL = "Tarnik"),
  MakeADHessObject2 = function(data, parameters)
    TMB:::MakeADHessObject(data, parameters, tk_report_env(data), DLL = "Tarnik")
)

# The Hessian tape of a case, evaluated at its parameters: the values with
# their row and column indices.
tk_hessian <- function(case) {
  h <- tk_entry_points$MakeADHessObject2(case$data, case$parameters)
  list(value = TMB:::EvalADFunObject(h, unlist(case$parameters)),
       i = attr(h$ptr, "i"), j = attr(h$ptr, "j"))
}

# The same through MakeADFun, with the row's map.  Without one, the parameter
# list is marked "check.passed": MakeADFun then passes hand-made attributes to
# the module as they are (it refuses them otherwise, before the module runs).
tk_makeadfun_entry <- function(case, map = NULL) {
  parameters <- case$parameters
  if (is.null(map)) attr(parameters, "check.passed") <- TRUE
  obj <- MakeADFun(case$data, parameters, map = if (is.null(map)) list() else map,
                   DLL = "Tarnik", silent = TRUE)
  obj$fn(obj$par)
}

# The condition message of expr's error, or NA when it gives none.
tk_error_message <- function(expr) {
  tryCatch({ suppressWarnings(expr); NA_character_ },
           error = function(e) conditionMessage(e))
}

# The warnings (in order) and the error of an expression.
tk_conditions <- function(expr) {
  warnings <- character(0)
  error <- tryCatch({
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    NA_character_
  }, error = function(e) conditionMessage(e))
  list(warnings = warnings, error = error)
}

# Runs R code in a child R process with helper-tarnik.R and this file loaded;
# the code leaves its result in `result`.  memory_kb, when given, caps the
# child's address space (the shell's ulimit -v), so that an allocation past it
# fails however much memory the machine has free.  Returns list(result, log,
# status): result NULL when the child died before saving it, status the
# child's exit status.
tk_child <- function(code, memory_kb = NULL) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  writeLines(c(
    sprintf("source(%s); source(%s)", deparse(normalizePath(test_path("helper-tarnik.R"))),
            deparse(normalizePath(test_path("helper-malformed.R")))),
    code, sprintf("saveRDS(result, %s)", deparse(out))), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- paste(rscript, shQuote(script), "2>&1")
  if (!is.null(memory_kb)) command <- sprintf("ulimit -v %d && exec %s", memory_kb, command)
  log <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  list(result = if (file.exists(out)) readRDS(out), log = paste(log, collapse = "\n"),
       status = if (is.null(attr(log, "status"))) 0L else attr(log, "status"))
}
