# Fuzz run: bad input must never take R down.
#   make fuzz                      (TARNIK_SO names the module; make sets it)
#   FUZZ_CASES=5000 make fuzz      (number of cases; default 2000)
#   FUZZ_WORKERS=4 make fuzz       (child R processes at a time; default 8)
#   FUZZ_SEED=7 make fuzz          (another set of cases; default 1)
#   FUZZ_IDS=17,240 make fuzz      (only these cases, each printed in full,
#                                   each in a process of its own; with
#                                   FUZZ_SAME_PROCESS=1 all in one, in order)
#   FUZZ_TIMEOUT=120 make fuzz     (seconds one case may take; default 60)
#   FUZZ_MEMORY_MB=8192 make fuzz  (address-space cap of a child; default 4096)
#
# Case i is generated from set.seed(FUZZ_SEED * 1e6 + i): a valid random case
# (sites on the unit square, Y drawn from the model) to which 0 to 3 mutations
# are applied: shrink or grow a dimension of an input, drop it, change its
# storage (integer, logical, character) or kind (vector, matrix, list, ...),
# empty it, put NA, NaN, Inf or huge values in it, move it to the other list,
# add maps (MakeADFun(map = ...)) or hand-made "shape"/"map"/"nlevels"
# attributes.  Each case then goes one of two routes:
#   makeadfun: MakeADFun (for some with random = c("w0", "W", "v0"), the
#              Laplace objective), its objective, its gradient and its report;
#   call:      the .Call entry points: getParameterOrder, MakeDoubleFunObject
#              with EvalDoubleFunObject, MakeADFunObject with its value and
#              gradient, MakeADGradObject, for some MakeADHessObject2 and the
#              ADREPORT tape; the double and the taped value are compared.
# The outcome is "value" (every step returned, whatever the numbers), "error"
# (an R error) or "crash" (the process died).  Cases run in child Rscript
# processes, a batch each; a child logs "S id" before and "E id outcome" after
# each case, so the parent knows which case killed a dead child, records the
# crash (with the cases that ran before it in that process: a case can be
# spoilt by what an earlier one left behind) and starts a new child at the
# next case.  Prints the counts, the most frequent error messages, the cases
# whose double and taped values differ, and every crash with its mutations;
# exits with status 1 if any process crashed (or a case hung past the
# timeout).

args <- commandArgs(trailingOnly = FALSE)
self <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
if (!length(self)) self <- args[which(args == "-f") + 1]
self <- normalizePath(if (length(self) && !is.na(self[1])) self[1] else "tools/fuzz.R")
trailing <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(self), "fit-lib.R"), local = globalenv())
seed0 <- as.numeric(Sys.getenv("FUZZ_SEED", "1")) * 1e6

# ---- valid random cases ---------------------------------------------------------

fuzz_valid <- function() {
  n_site <- sample(0:7, 1, prob = c(1, 2, 3, 4, 4, 3, 2, 1))
  n_occasion <- sample(0:6, 1, prob = c(1, 2, 3, 3, 3, 2, 1))
  n_cov <- sample(0:3, 1, prob = c(2, 3, 3, 2))
  n_beta <- sample(0:3, 1, prob = c(1, 3, 3, 1))
  n_alpha <- sample(0:3, 1, prob = c(1, 3, 3, 1))
  D <- unname(as.matrix(dist(matrix(runif(2 * n_site), n_site, 2))))
  design <- function(k) {
    Z <- matrix(rnorm(n_site * k), n_site, k)
    if (k > 0) Z[, 1] <- 1
    Z
  }
  Zmu <- design(n_beta); Zsig <- design(n_alpha)
  X <- matrix(rnorm(n_occasion * n_cov), n_occasion, n_cov)
  p <- list(beta = c(10, rnorm(n_beta))[seq_len(n_beta)],
            alpha = c(log(2), rnorm(n_alpha, 0, 0.2))[seq_len(n_alpha)],
            gamma = rnorm(n_cov, 0, 0.5), delta = rnorm(n_cov, 0, 0.1),
            xi_t = rnorm(1, 0, 0.4),
            log_range = log(runif(n_cov + 2, 0.1, 0.5)), log_sd = log(runif(n_cov + 2, 0.2, 0.6)),
            w0 = rnorm(n_site, 0, 0.3), W = matrix(rnorm(n_site * n_cov, 0, 0.2), n_site, n_cov),
            v0 = rnorm(n_site, 0, 0.1))
  mu <- as.vector(Zmu %*% p$beta) + p$w0 +
    (matrix(p$gamma, n_site, n_cov, byrow = TRUE) + p$W) %*% t(X)
  lsig <- outer(as.vector(Zsig %*% p$alpha) + p$v0, as.vector(X %*% p$delta), "+")
  Y <- matrix(tarnik_rgev(n_site * n_occasion, mu, exp(lsig), plogis(p$xi_t) - 0.5),
              n_site, n_occasion)
  if (length(Y) && runif(1) < 0.3) Y[sample(length(Y), 1 + rbinom(1, length(Y) - 1, 0.1))] <- NA
  d <- list(Y = Y, D = D, Zmu = Zmu, Zsig = Zsig, X = X, use_svc = sample(c(0, 1), 1, prob = c(1, 3)),
            pc_r0 = runif(n_cov + 2, 0.05, 0.2), pc_s0 = runif(n_cov + 2, 0.5, 2),
            pc_ar = 0.5, pc_as = 0.05, xi_ab = c(2, 3), sd_mu = 10, sd_lsig = 5)
  list(data = d, parameters = p)
}

# ---- mutations --------------------------------------------------------------------

odd_values <- c(NA, NaN, Inf, -Inf, 1e300, -1e300, 1e-300, .Machine$double.xmax, 0, -1)

# One element of a list: shrink or grow a dimension, empty it, change its
# storage or kind, or put odd values in it.  Returns list(x, what).
mutate_object <- function(x) {
  kind <- sample(c("shrink", "grow", "empty", "storage", "kind", "value", "value", "zero-extent"), 1)
  dims <- dim(x)
  # a zero-extent matrix with a huge dimension: nothing that would allocate it
  if (length(dims) && max(dims) > 1e5) kind <- sample(c("empty", "storage", "value", "zero-extent"), 1)
  switch(kind,
    shrink = {
      if (is.matrix(x)) {
        m <- sample(1:2, 1); by <- sample(c(1, 1, 2, dims[m]), 1)
        keep <- seq_len(max(0, dims[m] - by))
        x <- if (m == 1) x[keep, , drop = FALSE] else x[, keep, drop = FALSE]
        list(x, sprintf("shrink %s to %d", c("rows", "columns")[m], length(keep)))
      } else {
        n <- max(0, length(x) - sample(c(1, 1, 2, length(x)), 1))
        list(x[seq_len(n)], sprintf("shrink to %d", n))
      }
    },
    grow = {
      by <- sample(c(1, 1, 2, 5), 1)
      if (is.matrix(x)) {
        m <- sample(1:2, 1)
        x <- if (m == 1) rbind(x, matrix(runif(by * ncol(x)), by, ncol(x)))
             else cbind(x, matrix(runif(by * nrow(x)), nrow(x), by))
        list(x, sprintf("grow %s by %d", c("rows", "columns")[m], by))
      } else list(c(x, runif(by)), sprintf("grow by %d", by))
    },
    empty = if (is.matrix(x)) {
      m <- sample(1:3, 1)
      list(matrix(0, c(0, dims[1], 0)[m], c(dims[2], 0, 0)[m]), "empty matrix")
    } else list(numeric(0), "empty"),
    storage = {
      to <- sample(c("integer", "logical", "character", "complex"), 1)
      storage.mode(x) <- to
      list(x, paste("storage", to))
    },
    kind = {
      to <- sample(c("plain vector", "1-row matrix", "list", "3-d array", "data frame",
                     "factor", "NULL", "function", "environment", "string"), 1)
      y <- switch(to,
        "plain vector" = as.vector(x),
        "1-row matrix" = matrix(as.vector(x), 1),
        "list" = as.list(x),
        "3-d array" = array(as.vector(x), c(length(x), 1, 1)),
        "data frame" = as.data.frame(if (is.matrix(x)) x else matrix(x, ncol = 1)),
        "factor" = factor(as.vector(x)),
        "NULL" = NULL,
        "function" = function(y) y,
        "environment" = new.env(),
        "string" = "Y")
      list(y, paste("kind", to))
    },
    value = {
      v <- sample(odd_values, 1)
      if (length(x)) x[sample(length(x), sample(c(1, 1, length(x)), 1))] <- v
      else x <- v
      list(x, paste("value", format(v)))
    },
    "zero-extent" = {
      big <- sample(c(46341, 1e6, .Machine$integer.max), 1)
      y <- if (runif(1) < 0.5) matrix(numeric(0), 0, big) else matrix(numeric(0), big, 0)
      list(y, sprintf("zero-extent %d x %d", nrow(y), ncol(y)))
    })
}

# A hand-made "shape"/"map"/"nlevels" on a parameter element x: valid, or
# broken in one of the ways a hand-made list can be.
hand_map <- function(x) {
  n <- length(x)
  L <- sample(0:max(1, n), 1)
  map <- if (L > 0) sample(c(-1L, seq_len(L) - 1L), n, replace = TRUE) else rep(-1L, n)
  variant <- sample(c("valid", "code at nlevels", "nlevels above values", "huge nlevels",
                      "negative nlevels", "short map", "double map", "no map", "no nlevels",
                      "NA codes", "odd shape"), 1)
  values <- runif(L)
  nlevels <- as.integer(L)
  switch(variant,
    "code at nlevels" = if (n) map[sample(n, 1)] <- nlevels + sample(c(0L, 1L, 1000000L), 1),
    "nlevels above values" = nlevels <- nlevels + sample(c(1L, 5L), 1),
    "huge nlevels" = nlevels <- .Machine$integer.max,
    "negative nlevels" = nlevels <- -sample(c(1L, .Machine$integer.max), 1),
    "short map" = map <- map[-1],
    "double map" = map <- as.double(map),
    "NA codes" = if (n) map[sample(n, 1)] <- NA_integer_,
    NULL)
  y <- structure(values, shape = x)
  if (variant == "odd shape")
    attr(y, "shape") <- sample(list(as.vector(x), matrix(x, 1), c(x, 1), numeric(0), "x"), 1)[[1]]
  if (variant != "no map") attr(y, "map") <- map
  if (!variant %in% c("no map", "no nlevels")) attr(y, "nlevels") <- nlevels
  list(y, paste("hand-made map:", variant))
}

# A MakeADFun map factor for x: shared levels and fixed elements, or broken.
factor_map <- function(x) {
  n <- length(x)
  variant <- sample(c("valid", "valid", "all fixed", "wrong length", "not a factor"), 1)
  f <- switch(variant,
    valid = factor(sample(c(NA, seq_len(max(1, n))), n, replace = TRUE)),
    "all fixed" = factor(rep(NA, n)),
    "wrong length" = factor(seq_len(n + 1)),
    "not a factor" = seq_len(n))
  list(f, paste("map", variant))
}

data_keys <- c("Y", "D", "Zmu", "Zsig", "X", "use_svc", "pc_r0", "pc_s0", "pc_ar", "pc_as",
               "xi_ab", "sd_mu", "sd_lsig")
param_keys <- c("beta", "alpha", "gamma", "delta", "xi_t", "log_range", "log_sd", "w0", "W", "v0")

fuzz_case <- function(id) {
  set.seed(seed0 + id)
  case <- fuzz_valid()
  case$map <- list()
  case$route <- if (runif(1) < 0.6) "makeadfun" else "call"
  case$random <- case$route == "makeadfun" && runif(1) < 0.25
  case$hessian <- case$route == "call" && runif(1) < 0.2
  case$adreport <- case$route == "call" && runif(1) < 0.2
  what <- character(0)
  n_mut <- sample(0:3, 1, prob = c(1, 8, 5, 2))
  for (m in seq_len(n_mut)) {
    # a mutation that does not apply to what an earlier one left (odd values
    # in a function, say) is skipped; the draws stay the same for the same id
    before <- case
    ok <- tryCatch({
    op <- sample(c("object", "object", "object", "drop", "move", "use_svc", "map", "hand map",
                   "extra", "order", "check.passed", "all fixed"), 1,
                 prob = c(3, 3, 3, 1, 1, 1, 2, 2, 1, 0.5, 0.5, 0.3))
    if (op %in% c("object", "drop")) {
      list_name <- sample(c("data", "parameters"), 1)
      key <- sample(names(case[[list_name]]), 1)
      tag <- sprintf("%s$%s", list_name, key)
      if (op == "drop") {
        case[[list_name]][[key]] <- NULL
        what <- c(what, paste("drop", tag))
      } else {
        r <- mutate_object(case[[list_name]][[key]])
        if (is.null(r[[1]])) case[[list_name]][key] <- list(NULL)
        else case[[list_name]][[key]] <- r[[1]]
        what <- c(what, paste(tag, r[[2]]))
      }
    } else if (op == "move") {
      # a data vector that the parameter list may supply, or any item moved over
      key <- sample(c("pc_r0", "pc_s0", "xi_ab", "pc_r0", sample(c(data_keys, param_keys), 1)), 1)
      if (key %in% names(case$data)) {
        item <- case$data[[key]]
        case$parameters <- c(setNames(list(item), key), case$parameters)
        if (runif(1) < 0.5) case$data[[key]] <- NULL
        what <- c(what, paste("move", key, "to the parameter list"))
      } else if (key %in% names(case$parameters)) {
        case$data[[key]] <- case$parameters[[key]]
        case$parameters[[key]] <- NULL
        what <- c(what, paste("move", key, "to the data list"))
      }
    } else if (op == "use_svc") {
      v <- sample(c(0, 1, 1.7, 2, -0.5, NaN, Inf, 1e10, -1e10), 1)
      case$data$use_svc <- v
      what <- c(what, paste("use_svc", v))
    } else if (op == "map") {
      key <- sample(names(case$parameters), 1)
      r <- factor_map(case$parameters[[key]])
      case$map[[key]] <- r[[1]]
      what <- c(what, paste0(r[[2]], " on ", key))
    } else if (op == "all fixed") {
      case$map <- lapply(case$parameters, function(x) factor(rep(NA, length(x))))
      what <- c(what, "map: every parameter fixed")
    } else if (op == "hand map") {
      key <- sample(names(case$parameters), 1)
      r <- hand_map(case$parameters[[key]])
      case$parameters[[key]] <- r[[1]]
      attr(case$parameters, "check.passed") <- TRUE  # else MakeADFun refuses the attributes
      what <- c(what, paste0(r[[2]], " on ", key))
    } else if (op == "extra") {
      key <- sample(c("extra", "Y", "TMB_epsilon_"), 1)
      case$parameters[[key]] <- runif(sample(0:3, 1))
      what <- c(what, sprintf("extra parameter %s of length %d", key, length(case$parameters[[key]])))
    } else if (op == "order") {
      case$parameters <- case$parameters[sample(length(case$parameters))]
      what <- c(what, "parameter list shuffled")
    } else if (op == "check.passed") {
      attr(case$data, "check.passed") <- TRUE
      what <- c(what, "data marked check.passed")
    }
    TRUE
    }, error = function(e) FALSE)
    if (!ok) case <- before
  }
  case$what <- paste(c(case$route, if (case$random) "Laplace", if (case$hessian) "Hessian",
                       if (case$adreport) "ADreport",
                       sprintf("%d x %d, n_cov %d", nrow(case$data$Y) %||% -1,
                               ncol(case$data$Y) %||% -1, ncol(case$data$X) %||% -1),
                       what), collapse = " | ")
  case
}
`%||%` <- function(a, b) if (is.null(a) || !length(a)) b else a

# ---- running one case (in a child) ----------------------------------------------

run_case <- function(case) {
  d <- case$data; p <- case$parameters
  if (case$route == "makeadfun") {
    obj <- MakeADFun(d, p, map = case$map, random = if (case$random) c("w0", "W", "v0"),
                     DLL = "Tarnik", silent = TRUE)
    f <- obj$fn(obj$par)
    g <- obj$gr(obj$par)
    obj$report()
    return(sprintf("fn %s", format(f, digits = 6)))
  }
  theta <- unlist(p)
  TMB:::getParameterOrder(d, p, tarnik_report_env(d), DLL = "Tarnik")
  dbl <- TMB:::EvalDoubleFunObject(
    TMB:::MakeDoubleFunObject(d, p, tarnik_report_env(d), DLL = "Tarnik"), theta)
  adf <- TMB:::MakeADFunObject(d, p, tarnik_report_env(d), DLL = "Tarnik")
  th <- attr(adf$ptr, "par")
  val <- TMB:::EvalADFunObject(adf, th)
  TMB:::EvalADFunObject(adf, th, order = 1)
  gr <- TMB:::MakeADGradObject(d, p, tarnik_report_env(d), DLL = "Tarnik")
  TMB:::EvalADFunObject(gr, th)
  if (case$adreport) {
    rep <- TMB:::MakeADFunObject(d, p, tarnik_report_env(d), ADreport = TRUE, DLL = "Tarnik")
    TMB:::EvalADFunObject(rep, th)
  }
  if (case$hessian) {
    h <- TMB:::MakeADHessObject(d, p, tarnik_report_env(d), DLL = "Tarnik")
    TMB:::EvalADFunObject(h, th)
  }
  # the double and the taped objective agree whenever both are numbers (a
  # TMB_epsilon_ item adds its own term to the tape)
  same <- "TMB_epsilon_" %in% names(p) || length(dbl) != 1 || length(val) != 1 ||
    !is.finite(dbl) || !is.finite(val) || abs(dbl - val) <= 1e-8 * max(1, abs(dbl))
  note <- if (same) "" else " MISMATCH double/tape"
  sprintf("fn %s%s", format(val, digits = 6), note)
}

child <- function(ids, log) {
  tarnik_load()
  put <- function(...) cat(..., "\n", file = log, append = TRUE, sep = "")
  put("P ", Sys.getpid())
  for (id in ids) {
    put("G ", id)  # generating: a case that kills its generator is caught too
    case <- tryCatch(fuzz_case(id), error = function(e) NULL)
    if (is.null(case)) { put("E ", id, " generator failed"); next }
    put("S ", id, " ", case$what)
    out <- tryCatch(paste("value", suppressWarnings(run_case(case))),
                    error = function(e) paste("error", gsub("[\r\n]+", " ", conditionMessage(e))))
    put("E ", id, " ", out)
  }
  put("D")
}

# Rscript tools/fuzz.R --child <ids> <log>, ids as "from:to" or "i,j,k"
if (length(trailing) >= 3 && trailing[1] == "--child") {
  ids <- if (grepl(":", trailing[2])) {
    r <- as.numeric(strsplit(trailing[2], ":")[[1]]); seq(r[1], r[2])
  } else as.numeric(strsplit(trailing[2], ",")[[1]])
  child(ids, trailing[3])
  quit(save = "no", status = 0)
}

# ---- parent: run the batches in child processes -------------------------------------

so <- normalizePath(Sys.getenv("TARNIK_SO", file.path("build", "Tarnik.so")), mustWork = TRUE)
Sys.setenv(TARNIK_SO = so)
n_cases <- as.integer(Sys.getenv("FUZZ_CASES", "2000"))
n_workers <- as.integer(Sys.getenv("FUZZ_WORKERS", "8"))
timeout <- as.numeric(Sys.getenv("FUZZ_TIMEOUT", "60"))
memory_mb <- as.integer(Sys.getenv("FUZZ_MEMORY_MB", "4096"))
only <- Sys.getenv("FUZZ_IDS")
same <- Sys.getenv("FUZZ_SAME_PROCESS") == "1"
ids <- if (nzchar(only)) as.numeric(strsplit(only, "[, ]+")[[1]]) else seq_len(n_cases)
batch <- if (same) length(ids) else if (nzchar(only)) 1 else
  max(1, min(50, ceiling(length(ids) / (4 * n_workers))))
work <- tempfile("tarnik-fuzz-")
dir.create(work)
rscript <- file.path(R.home("bin"), "Rscript")

# pending batches: runs of consecutive ids
queue <- unname(split(ids, ceiling(seq_along(ids) / batch)))
results <- list()       # id -> list(outcome, detail, what)
slots <- list()
n_started <- 0
t0 <- Sys.time()

# A child runs `ids` in order, in a shell that caps its memory (a runaway
# allocation is then an R error, not the machine's out-of-memory killer) and
# appends "X <exit status>" to the log when it ends.
start_child <- function(ids, tries = 0) {
  n_started <<- n_started + 1
  log <- file.path(work, sprintf("child-%d.log", n_started))
  out <- file.path(work, sprintf("child-%d.out", n_started))
  file.create(log)
  id_arg <- if (length(ids) > 1 && all(diff(ids) == 1))
    sprintf("%s:%s", format(ids[1], scientific = FALSE), format(ids[length(ids)], scientific = FALSE))
  else paste(format(ids, scientific = FALSE), collapse = ",")
  cmd <- sprintf("(ulimit -v %d 2>/dev/null; %s %s --child %s %s > %s 2>&1; echo \"X $?\" >> %s) &",
                 memory_mb * 1024L, shQuote(rscript), shQuote(self), id_arg, shQuote(log),
                 shQuote(out), shQuote(log))
  system(cmd, wait = TRUE)
  list(ids = ids, log = log, out = out, last = Sys.time(), size = 0, tries = tries)
}

read_log <- function(log) {
  l <- readLines(log, warn = FALSE)
  l[nzchar(l)]
}

# Takes a finished (or killed) child's log into `results`; returns the ids of
# its batch still to run (none when the batch is done).
collect <- function(s, lines, killed = FALSE) {
  open <- NULL      # the case being generated or run when the log ends
  previous <- character(0)
  status <- NA
  for (l in lines) {
    tag <- substr(l, 1, 1)
    rest <- substring(l, 3)
    id <- suppressWarnings(as.numeric(sub(" .*", "", rest)))
    if (tag == "G") open <- list(id = id, what = "(while generating the case)")
    else if (tag == "S") open <- list(id = id, what = sub("^[0-9]+ ", "", rest))
    else if (tag == "E") {
      body <- sub("^[0-9]+ ", "", rest)
      results[[as.character(id)]] <<- list(outcome = sub(" .*", "", body),
                                            detail = sub("^[a-z]+ ?", "", body),
                                            what = if (is.null(open)) "" else open$what)
      previous <- c(previous, sprintf("%g (%s)", id, substr(body, 1, 60)))
      open <- NULL
    } else if (tag == "X") status <- as.integer(rest)
  }
  todo <- setdiff(s$ids, as.numeric(names(results)))
  if (!is.null(open)) {
    tail_out <- tail(readLines(s$out, warn = FALSE), 4)
    results[[as.character(open$id)]] <<- list(
      outcome = if (killed) "timeout" else "crash",
      detail = sprintf("exit status %s; %s%s", status, paste(tail_out, collapse = " / "),
                       if (length(previous))
                         paste0("\n    after, in the same process: ",
                                paste(tail(previous, 3), collapse = "; ")) else ""),
      what = open$what)
    return(s$ids[s$ids > open$id & s$ids %in% todo])
  }
  # died between cases (at start-up, say): retry the rest once more
  if (length(todo) && s$tries < 2) return(todo)
  integer(0)
}

cat(sprintf("Tarnik fuzz run: %d cases (seed %g), %d child processes, batches of %d, module %s\n",
            length(ids), seed0 / 1e6, n_workers, batch, so))
while (length(queue) || length(slots)) {
  while (length(slots) < n_workers && length(queue)) {
    slots[[length(slots) + 1]] <- start_child(queue[[1]])
    queue <- queue[-1]
  }
  Sys.sleep(0.1)
  keep <- list()
  for (s in slots) {
    lines <- read_log(s$log)
    finished <- any(startsWith(lines, "X "))
    if (!finished && length(lines) != s$size) { s$size <- length(lines); s$last <- Sys.time() }
    killed <- !finished && as.numeric(Sys.time() - s$last, units = "secs") > timeout
    if (killed) {
      pid <- as.integer(sub("^P ", "", grep("^P ", lines, value = TRUE)[1]))
      if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
      for (i in 1:50) {  # wait for the shell to note the exit
        Sys.sleep(0.1)
        lines <- read_log(s$log)
        if (any(startsWith(lines, "X "))) break
      }
    } else if (!finished) {
      keep[[length(keep) + 1]] <- s
      next
    }
    rest <- collect(s, lines, killed)
    if (length(rest)) keep[[length(keep) + 1]] <- start_child(rest, s$tries + 1)
  }
  slots <- keep
}
wall <- as.numeric(Sys.time() - t0, units = "secs")

# ---- report ------------------------------------------------------------------------------

outcome <- vapply(results, `[[`, "", "outcome")
what <- vapply(results, `[[`, "", "what")
detail <- vapply(results, `[[`, "", "detail")
missing <- setdiff(as.character(ids), names(results))
count <- function(k) sum(outcome == k)
route <- sub(" .*", "", what)
if (nzchar(only)) {
  for (i in names(results)) cat(sprintf("case %s: %s\n  %s: %s\n", i, what[i], outcome[i], detail[i]))
}
cat(sprintf("\n%d cases in %.0f s (%d child processes started)\n", length(results), wall, n_started))
cat(sprintf("  value: %d\n  R error: %d\n  crashed process: %d\n", count("value"), count("error"),
            count("crash")))
if (count("timeout")) cat(sprintf("  hung past %g s (killed): %d\n", timeout, count("timeout")))
if (length(missing)) cat(sprintf("  not run: %d (%s)\n", length(missing), paste(head(missing, 10), collapse = " ")))
for (r in c("makeadfun", "call"))
  cat(sprintf("  route %-9s: %d value, %d error, %d crash\n", r, sum(outcome == "value" & route == r),
              sum(outcome == "error" & route == r), sum(outcome == "crash" & route == r)))
laplace <- grepl("| Laplace", what, fixed = TRUE)
cat(sprintf("  Laplace objective: %d cases, %d of them gave values\n", sum(laplace),
            sum(laplace & outcome == "value")))
mism <- grepl("MISMATCH", detail)
if (any(mism)) cat(sprintf("  double and taped value differ in %d cases: %s\n", sum(mism),
                           paste(head(names(results)[mism], 20), collapse = " ")))
msgs <- sort(table(substr(gsub("\\b[0-9]+\\b", "#", detail[outcome == "error"]), 1, 110)), decreasing = TRUE)
cat("\nmost frequent R errors (numbers as #):\n")
for (i in seq_len(min(15, length(msgs)))) cat(sprintf("  %5d  %s\n", msgs[[i]], names(msgs)[i]))
bad <- outcome %in% c("crash", "timeout")
if (any(bad)) {
  cat("\ncrashes and hangs (rerun one with FUZZ_IDS=<id>):\n")
  for (i in names(results)[bad]) cat(sprintf("  case %s: %s\n    %s: %s\n", i, what[i], outcome[i], detail[i]))
}
unlink(work, recursive = TRUE)
quit(save = "no", status = if (any(bad) || length(missing)) 1 else 0)
