# Bad input never takes R down: every size the model relies on, and every
# hand-made map, is refused with an R error that names the input and the sizes
# (the rows of helper-malformed.R), on every entry point; the shapes that are
# allowed, and non-finite or huge values, give the reference value instead.

# Equal values: the same finite value up to rounding, or the same non-finite
# value (Inf and -Inf exactly, NaN and NA as "not a number" alike).
tk_expect_same_value <- function(got, want, info) {
  if (is.finite(want)) expect_equal(got, want, tolerance = 1e-9, info = info)
  else if (is.na(want)) expect_true(is.na(got), info = paste(info, "- got", got))
  else expect_identical(got, want, info = info)
}

test_that("the base case of the malformed rows is accepted by every entry point", {
  # negative control: the errors below come from each row's change alone
  case <- tk_malformed_base()
  ref <- tk_ref_nll(case$data, case$parameters)
  expect_equal(tk_entry_points$EvalDoubleFunObject(case$data, case$parameters), ref,
               tolerance = 1e-10)
  expect_equal(tk_order(case$data, case$parameters), names(case$parameters))
  adf <- tk_entry_points$MakeADFunObject(case$data, case$parameters)
  expect_equal(TMB:::EvalADFunObject(adf, unlist(case$parameters)), ref, tolerance = 1e-10)
  expect_type(tk_entry_points$MakeADGradObject(case$data, case$parameters), "list")
  # the rows' maps on the base case: the value at the parameters as mapped
  for (r in tk_malformed_rows()) {
    if (is.null(r$map) || !all(names(r$map(case)) %in% names(case$parameters))) next
    obj <- tk_obj(case, map = r$map(case))
    expect_equal(obj$fn(obj$par), tk_ref_nll(case$data, obj$env$parList()), tolerance = 1e-10,
                 info = r$name)
  }
})

test_that("each malformed input stops with its own message on every .Call entry point", {
  # MakeADHessObject2 is run in a child process below
  for (r in tk_malformed_rows()) {
    case <- r$change(tk_malformed_base())
    for (entry in setdiff(names(tk_entry_points), "MakeADHessObject2"))
      expect_error(tk_entry_points[[entry]](case$data, case$parameters), r$message,
                   info = paste(r$name, "-", entry))
  }
})

test_that("each malformed input stops with its own message through MakeADFun, with a map", {
  # rows without a map carry their own hand-made map attributes
  for (r in tk_malformed_rows()) {
    case <- r$change(tk_malformed_base())
    expect_error(tk_makeadfun_entry(case, if (!is.null(r$map)) r$map(case)), r$message,
                 info = r$name)
  }
})

test_that("the Hessian tape refuses each malformed input and leaves the next Hessian intact", {
  # MakeADHessObject2 records the objective on its triple AD type without a
  # double run first, so a refusal happens while that recording is open.  After
  # each refusal the Hessian tape of the base case is built again and compared
  # with the one built before any; in a child process, as a left-open
  # recording would spoil the next Hessian of this one.
  got <- tk_child(c(
    "first <- tk_hessian(tk_malformed_base())",
    "res <- lapply(tk_malformed_rows(), function(r) {",
    "  case <- r$change(tk_malformed_base())",
    "  msg <- tk_error_message(tk_entry_points$MakeADHessObject2(case$data, case$parameters))",
    "  after <- tryCatch(tk_hessian(tk_malformed_base()), error = function(e) conditionMessage(e))",
    "  list(message = msg, intact = isTRUE(all.equal(after, first, tolerance = 1e-12)))",
    "})",
    "result <- list(first = first, res = res)"))
  expect_false(is.null(got$result), info = got$log)
  skip_if(is.null(got$result))
  expect_gt(length(got$result$first$i), 0)  # the base case's Hessian has entries
  rows <- tk_malformed_rows()
  for (k in seq_along(rows))
    expect_match(got$result$res[[k]]$message, rows[[k]]$message, info = rows[[k]]$name)
  broken <- vapply(rows, `[[`, "", "name")[!vapply(got$result$res, `[[`, NA, "intact")]
  expect_identical(broken, character(0),
                   info = "rows after whose refusal the next Hessian tape of a valid case differs")
})

test_that("a parameter list with values the model does not read is refused and leaves the next tape intact", {
  # TMB's AD builds read the values left over after the model's reads as
  # "TMB_epsilon_" (one per reported value: here 1).  Without one, that read
  # fails with TMB's two messages; a TMB_epsilon_ of another length, or with a
  # map past its values, gets the module's own message.  Each time the next
  # valid tape must be the reference.  In a child process: it may abort, and a
  # refusal on an open recording spoils the next tape of this process.
  got <- tk_child(c(
    "base <- tk_malformed_base()",
    "ref <- tk_ref_nll(base$data, base$parameters)",
    "value <- function(case) TMB:::EvalADFunObject(",
    "  tk_entry_points$MakeADFunObject(case$data, case$parameters), unlist(case$parameters))",
    "lists <- list(",
    "  'an extra item' = c(base$parameters, list(extra = c(1, 2))),",
    "  'TMB_epsilon_ of length 2' = c(base$parameters, list(TMB_epsilon_ = c(0, 0))),",
    "  'TMB_epsilon_ with a map past its values' =",
    "    c(base$parameters, list(TMB_epsilon_ = tk_hand_map(0, 5L, 1L, values = 0))))",
    "result <- list()",
    "for (nm in names(lists)) for (entry in c('MakeADFunObject', 'MakeADGradObject', 'MakeADHessObject2')) {",
    "  got <- tk_conditions(tk_entry_points[[entry]](base$data, lists[[nm]]))",
    "  result[[paste(nm, '-', entry)]] <- c(got, list(after = value(base), ref = ref))",
    "}"))
  expect_false(is.null(got$result), info = got$log)
  skip_if(is.null(got$result))
  own <- "the parameter vector has 35 values but the model reads 33: the 2 left over must be a 'TMB_epsilon_' of 1 values"
  for (nm in names(got$result)) {
    r <- got$result[[nm]]
    if (startsWith(nm, "an extra item")) {
      expect_identical(r$warnings, "Expected object. Got NULL.", info = nm)
      expect_identical(r$error, paste("Error when reading the variable: 'TMB_epsilon_'.",
                                      "Please check data and parameters."), info = nm)
    } else {
      expect_identical(r$warnings, character(0), info = nm)
      expect_match(r$error, "left over must be a 'TMB_epsilon_' of 1 values", fixed = TRUE,
                   info = nm)
    }
    expect_equal(r$after, r$ref, tolerance = 1e-10, info = paste(nm, "- the next tape"))
  }
  expect_identical(got$result[["TMB_epsilon_ of length 2 - MakeADFunObject"]]$error, own)
})

test_that("a read warning that options(warn = 2) turns into the error leaves the next Hessian intact", {
  # The warning then leaves the entry point itself, before the read error:
  # the recording must already be closed.
  got <- tk_child(c(
    "base <- tk_malformed_base()",
    "first <- tk_hessian(base)",
    "cases <- list(",
    "  'a scalar of length 2' = { x <- base; x$data$pc_ar <- c(0.5, 0.5); x },",
    "  'a missing parameter' = { x <- base; x$parameters$v0 <- NULL; x },",
    "  'integer storage' = { x <- base; storage.mode(x$data$Y) <- 'integer'; x },",
    "  'no TMB_epsilon_' = { x <- base; x$parameters$extra <- 1; x })",
    "result <- lapply(cases, function(case) {",
    "  options(warn = 2)",
    "  msg <- tryCatch({ tk_hessian(case); NA }, error = function(e) conditionMessage(e))",
    "  options(warn = 0)",
    "  list(message = msg, intact = isTRUE(all.equal(tk_hessian(base), first, tolerance = 1e-12)))",
    "})"))
  expect_false(is.null(got$result), info = got$log)
  skip_if(is.null(got$result))
  for (nm in names(got$result)) {
    expect_match(got$result[[nm]]$message, "(converted from warning)", fixed = TRUE, info = nm)
    expect_true(got$result[[nm]]$intact, info = nm)
  }
})

test_that("a map that fixes every parameter does not take R down", {
  # the parameter vector is then empty; the objective is the reference value
  # at the fixed parameters, or the module says why it cannot tape it
  got <- tk_child(c(
    "case <- tk_malformed_base()",
    "map <- lapply(case$parameters, function(x) factor(rep(NA, length(x))))",
    "result <- list(ref = tk_ref_nll(case$data, case$parameters), got = tryCatch({",
    "  obj <- MakeADFun(case$data, case$parameters, map = map, DLL = 'Tarnik', silent = TRUE)",
    "  obj$fn(obj$par) }, error = function(e) conditionMessage(e)))"))
  expect_false(is.null(got$result), info = got$log)
  skip_if(is.null(got$result))
  if (is.character(got$result$got)) expect_match(got$result$got, "parameter")
  else expect_equal(got$result$got, got$result$ref, tolerance = 1e-10)
})

test_that("after the refusals the module still gives the reference value", {
  for (r in tk_malformed_rows()) {
    case <- r$change(tk_malformed_base())
    try(tk_entry_points$MakeADFunObject(case$data, case$parameters), silent = TRUE)
  }
  case <- tk_case(seed = 4)
  ref <- tk_ref_nll(case$data, case$parameters)
  expect_equal(tk_tape(case$data, case$parameters)(), ref, tolerance = 1e-10)
  expect_equal(tk_double(case$data, case$parameters), ref, tolerance = 1e-10)
})

# ---- allowed shapes and values ------------------------------------------------------

# A consistent case cut down to some sites, occasions and covariates (possibly
# none); the indexed vectors keep field 0, the fields of the kept covariates
# and the last field.
tk_subset <- function(case, sites = NULL, occasions = NULL, covs = NULL) {
  d <- case$data; p <- case$parameters
  s <- if (is.null(sites)) seq_len(nrow(d$Y)) else sites
  o <- if (is.null(occasions)) seq_len(ncol(d$Y)) else occasions
  k <- if (is.null(covs)) seq_len(ncol(d$X)) else covs
  fk <- c(1, k + 1, ncol(d$X) + 2)
  d$Y <- d$Y[s, o, drop = FALSE]; d$D <- d$D[s, s, drop = FALSE]
  d$Zmu <- d$Zmu[s, , drop = FALSE]; d$Zsig <- d$Zsig[s, , drop = FALSE]
  d$X <- d$X[o, k, drop = FALSE]
  d$pc_r0 <- d$pc_r0[fk]; d$pc_s0 <- d$pc_s0[fk]
  p$gamma <- p$gamma[k]; p$delta <- p$delta[k]
  p$log_range <- p$log_range[fk]; p$log_sd <- p$log_sd[fk]
  p$w0 <- p$w0[s]; p$v0 <- p$v0[s]; p$W <- p$W[s, k, drop = FALSE]
  list(data = d, parameters = p)
}

# D with its upper triangle replaced by the mirror of its lower triangle.
tk_lower_sym <- function(D) { D[upper.tri(D)] <- t(D)[upper.tri(D)]; D }

# Each row: a change of the base case (5 sites, 4 occasions, 2 covariates,
# use_svc 1) and the reference value of the changed case (default tk_ref_nll).
tk_allowed_rows <- function() {
  set.seed(7)
  row <- function(change, ref = function(case) suppressWarnings(tk_ref_nll(case$data, case$parameters)))
    list(change = change, ref = ref)
  d <- function(f) function(case) { case$data <- f(case$data); case }
  p <- function(f) function(case) { case$parameters <- f(case$parameters); case }
  grow <- function(M, rows, cols) {
    out <- matrix(runif((nrow(M) + rows) * (ncol(M) + cols), 0, 3), nrow(M) + rows, ncol(M) + cols)
    out[seq_len(nrow(M)), seq_len(ncol(M))] <- M
    out
  }
  list(
    # shapes
    "D larger than n_site x n_site" = row(d(function(x) { x$D <- grow(x$D, 3, 2); x })),
    "D asymmetric (only its lower triangle counts)" = row(
      d(function(x) { x$D[upper.tri(x$D)] <- x$D[upper.tri(x$D)] * 3 + 0.5; x }),
      function(case) { case$data$D <- tk_lower_sym(case$data$D)
                       tk_ref_nll(case$data, case$parameters) }),
    "Zmu, Zsig and X with extra rows" = row(d(function(x) {
      x$Zmu <- rbind(x$Zmu, 7); x$Zsig <- rbind(x$Zsig, 8, 9); x$X <- rbind(x$X, 5); x })),
    "W with more columns than n_cov" = row(p(function(x) { x$W <- cbind(x$W, 3, -2); x })),
    "W with more rows than n_site, use_svc 0" = row(function(case) {
      case$data$use_svc <- 0; case$parameters$W <- rbind(case$parameters$W, 1, 2); case }),
    "W with more rows than n_site, use_svc 1 and D covering them" = row(function(case) {
      case$data$D <- tk_case(n_site = 7, seed = 8)$data$D  # distances between 7 sites
      case$parameters$W <- rbind(case$parameters$W, 0.1, -0.2); case }),
    "indexed vectors longer than n_cov + 2" = row(function(case) {
      case$parameters$log_range <- c(case$parameters$log_range, 5, 6)
      case$parameters$log_sd <- c(case$parameters$log_sd, -1)
      case$data$pc_r0 <- c(case$data$pc_r0, 9); case$data$pc_s0 <- c(case$data$pc_s0, 9, 9, 9)
      case }),
    "gamma longer than n_cov" = row(p(function(x) { x$gamma <- c(x$gamma, 0.3); x })),
    "xi_ab longer than 2" = row(d(function(x) { x$xi_ab <- c(x$xi_ab, 7, 8); x })),
    "pc_r0, pc_s0, xi_ab from the parameter list, longer" = row(function(case) {
      case$parameters <- c(list(pc_r0 = c(case$data$pc_r0, 1), pc_s0 = c(case$data$pc_s0, 1, 1),
                                xi_ab = c(case$data$xi_ab, 4)), case$parameters)
      case }),
    "n_site 0" = row(function(case) tk_subset(case, sites = integer(0))),
    "n_occasion 0" = row(function(case) tk_subset(case, occasions = integer(0))),
    "n_cov 0" = row(function(case) tk_subset(case, covs = integer(0))),
    "n_site, n_occasion and n_cov 0" = row(function(case)
      tk_subset(case, integer(0), integer(0), integer(0))),
    "one site, one occasion, one covariate" = row(function(case) tk_subset(case, 2, 3, 1)),
    # values: never checked, never an error
    "Y with NaN cells (1e10 each)" = row(d(function(x) { x$Y[c(2, 7)] <- NaN; x })),
    "Y with +Inf and -Inf cells" = row(d(function(x) { x$Y[3] <- Inf; x$Y[5] <- -Inf; x })),
    "Y with -Inf cells only (penalised, finite)" = row(d(function(x) { x$Y[c(1, 4)] <- -Inf; x })),
    "Y with huge cells" = row(d(function(x) { x$Y[c(1, 6)] <- c(1e300, -1e300); x })),
    "Y all NA" = row(d(function(x) { x$Y[] <- NA; x })),
    "D with huge and Inf distances" = row(d(function(x) {
      x$D[1, 2] <- x$D[2, 1] <- 1e300; x$D[3, 4] <- x$D[4, 3] <- Inf; x })),
    "pc_ar outside (0, 1): NaN" = row(d(function(x) { x$pc_ar <- 2; x })),
    "sd_mu Inf" = row(d(function(x) { x$sd_mu <- Inf; x })),
    "beta Inf" = row(p(function(x) { x$beta[1] <- Inf; x })),
    "gamma huge" = row(p(function(x) { x$gamma[2] <- 1e200; x })),
    "w0 with a NaN" = row(p(function(x) { x$w0[2] <- NaN; x })),
    "delta with an NA" = row(p(function(x) { x$delta[1] <- NA; x })),
    "xi_t 40 (xi exactly 0.5: Inf)" = row(p(function(x) { x$xi_t <- 40; x })),
    "xi_t -Inf" = row(p(function(x) { x$xi_t <- -Inf; x })),
    "log_sd -Inf (sd 0)" = row(p(function(x) { x$log_sd[1] <- -Inf; x })),
    "log_range Inf" = row(p(function(x) { x$log_range[4] <- Inf; x })),
    # R's chol refuses a NaN covariance (dmvnorm then answers -Inf), so the
    # reference here is the NaN that a NaN distance makes of the field density
    "D with a NaN distance" = row(d(function(x) { x$D[2, 1] <- NaN; x }), function(case) NaN)
  )
}

test_that("the allowed shapes and non-finite values give the reference value, on every build", {
  rows <- tk_allowed_rows()
  for (nm in names(rows)) {
    case <- rows[[nm]]$change(tk_case(n_site = 5, n_occasion = 4, n_cov = 2, seed = 21))
    want <- rows[[nm]]$ref(case)
    theta <- unlist(case$parameters)
    tk_expect_same_value(tk_double(case$data, case$parameters), want, paste(nm, "- double"))
    tk_expect_same_value(tk_tape(case$data, case$parameters)(theta), want, paste(nm, "- tape"))
    obj <- tk_obj(case)
    tk_expect_same_value(obj$fn(obj$par), want, paste(nm, "- MakeADFun"))
  }
})

test_that("negative control: the reference on the raw asymmetric D differs", {
  case <- tk_allowed_rows()[["D asymmetric (only its lower triangle counts)"]]$change(
    tk_case(n_site = 5, n_occasion = 4, n_cov = 2, seed = 21))
  # dmvnorm's Cholesky factor reads the upper triangle, the model's the lower one
  expect_gt(abs(tk_double(case$data, case$parameters) - tk_ref_nll(case$data, case$parameters)),
            1e-3)
})

test_that("extra positions that the model reads but does not use get a zero gradient", {
  case <- tk_case(n_site = 5, n_occasion = 4, n_cov = 2, seed = 21)
  case$parameters$W <- cbind(case$parameters$W, 0.4)        # a column beyond n_cov
  case$parameters$log_range <- c(case$parameters$log_range, 1)  # an element beyond n_cov + 2
  f <- function(theta) tk_ref_nll(case$data, relist(theta, case$parameters))
  theta <- unlist(case$parameters)
  g <- TMB:::EvalADFunObject(attr(tk_tape(case$data, case$parameters), "adfun"), theta,
                             order = 1)
  expect_equal(as.vector(g), numDeriv::grad(f, theta), tolerance = 1e-6)
  unused <- names(theta) %in% c("log_range5", paste0("W", 11:15))  # log_range[5], W[, 3]
  expect_equal(sum(unused), 6)
  expect_equal(as.vector(g)[unused], rep(0, 6))
})
