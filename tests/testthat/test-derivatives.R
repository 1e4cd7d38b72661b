# Derivatives: the tape's gradient, the Laplace approximation over the fields,
# the random-effect Hessian of the nested tapes, the limits of the atomic
# positive-definite inverse, and the console line of its construction.

deriv_cases <- list(
  svc1 = list(n_site = 5, n_occasion = 4, n_cov = 2, use_svc = 1, seed = 3),
  svc0 = list(n_site = 4, n_occasion = 5, n_cov = 1, use_svc = 0, seed = 4),
  cov0_na = list(n_site = 5, n_occasion = 3, n_cov = 0, use_svc = 1, seed = 5, na = 0.3))

test_that("the tape's gradient matches numDeriv on the double build", {
  for (nm in names(deriv_cases)) {
    case <- do.call(tk_case, deriv_cases[[nm]])
    obj <- tk_obj(case)
    g <- obj$gr(obj$par)
    gn <- numDeriv::grad(function(th) tk_double(case$data, case$parameters, th), obj$par)
    expect_equal(as.vector(g), gn, tolerance = 1e-6, info = nm)
  }
})

test_that("the gradient covers pc_r0, pc_s0 and xi_ab in the parameter list", {
  case <- tk_case(n_site = 4, n_occasion = 3, n_cov = 1, use_svc = 1, seed = 6)
  case$parameters <- c(list(pc_r0 = c(0.1, 0.2, 0.3), pc_s0 = c(1, 0.5, 2), xi_ab = c(2, 3)),
                       case$parameters)
  obj <- tk_obj(case)
  g <- obj$gr(obj$par)
  gn <- numDeriv::grad(function(th) tk_double(case$data, case$parameters, th), obj$par)
  expect_equal(as.vector(g), gn, tolerance = 1e-6)
  expect_true(all(g[1:8] != 0))
})

test_that("with use_svc 0 the W field entries of log_range and log_sd have zero gradient", {
  case <- do.call(tk_case, deriv_cases$svc0)        # n_cov 1: entry 2 is the W field
  obj <- tk_obj(case)
  g <- obj$gr()
  lr <- which(names(obj$par) == "log_range")
  ls <- which(names(obj$par) == "log_sd")
  expect_identical(as.vector(g[c(lr[2], ls[2])]), c(0, 0))
  expect_true(all(g[c(lr[c(1, 3)], ls[c(1, 3)])] != 0))
})

test_that("the Laplace approximation over w0, W and v0 runs, with a finite gradient", {
  case <- do.call(tk_case, deriv_cases$svc1)
  obj <- tk_obj(case, random = c("w0", "W", "v0"))
  expect_named(obj$par, c("beta", "beta", "alpha", "alpha", "gamma", "gamma", "delta",
                          "delta", "xi_t", rep("log_range", 4), rep("log_sd", 4)))
  f <- obj$fn(obj$par)
  g <- obj$gr(obj$par)
  expect_true(is.finite(f))
  expect_true(all(is.finite(g)))
  expect_length(g, length(obj$par))
  # the Laplace gradient is the derivative of the Laplace objective
  expect_equal(as.vector(g), numDeriv::grad(obj$fn, obj$par), tolerance = 1e-4)
})

test_that("the random-effect Hessian of the nested tapes matches numDeriv on the gradient", {
  case <- do.call(tk_case, deriv_cases$svc1)
  obj <- tk_obj(case, random = c("w0", "W", "v0"))
  full <- tk_obj(case)                       # gradient in all parameters
  par <- obj$env$par
  r <- obj$env$random
  H <- as.matrix(obj$env$spHess(par, random = TRUE))
  expect_equal(dim(H), c(length(r), length(r)))
  Hn <- numDeriv::jacobian(function(u) { th <- par; th[r] <- u; full$gr(th)[r] }, par[r])
  expect_equal(H, Hn, tolerance = 1e-6, ignore_attr = TRUE)
  # the field blocks are dense: w0 with itself, for a start
  expect_true(all(H[1:5, 1:5] != 0))
})

test_that("sweeps of order 2 and 3 stop in the atomic inverse", {
  case <- do.call(tk_case, deriv_cases$svc1)
  tape <- tk_tape(case$data, case$parameters)
  theta <- attr(attr(tape, "adfun")$ptr, "par")
  expect_length(tape(theta, order = 1), length(theta))   # first order works
  err <- tryCatch(tape(theta, order = 2), error = conditionMessage)
  expect_identical(err, "Atomic 'invpd' order not implemented.\n")
  err <- tryCatch(tape(theta, order = 3, hessianrows = 1, hessiancols = 1),
                  error = conditionMessage)
  expect_identical(err, "Atomic 'invpd' order not implemented.\n")
  # negative control: with log_range and log_sd fixed by a map the inverse is a
  # constant of the tape, and order 2 gives the Hessian
  map <- list(log_range = factor(rep(NA, 4)), log_sd = factor(rep(NA, 4)))
  fixed <- tk_obj(case, map = map)
  H <- fixed$env$f(fixed$par, order = 2)
  expect_equal(dim(H), rep(length(fixed$par), 2))
  expect_true(all(is.finite(H)))
})

test_that("the first tape constructs the atomic inverse, once, and usingAtomics turns 1", {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-tarnik.R")))),
    "atomics <- function() .Call('usingAtomics', PACKAGE = 'Tarnik')",
    "case <- tk_case()",
    "cat('start', atomics(), '\\n')",
    "invisible(tk_double(case$data, case$parameters))",
    "cat('double', atomics(), '\\n')",
    "tape <- tk_tape(case$data, case$parameters)",
    "cat('tape', atomics(), '\\n')",
    "tape <- tk_tape(case$data, case$parameters)",
    "cat('second tape', atomics(), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("TARNIK_SO=", shQuote(Sys.getenv("TARNIK_SO"))))
  expect_null(attr(out, "status"))
  at <- function(line) match(line, trimws(out))
  expect_false(is.na(at("start 0")))
  expect_false(is.na(at("double 0")))      # the double build makes no atomic
  expect_false(is.na(at("tape 1")))
  expect_false(is.na(at("second tape 1")))
  invpd <- which(out == "Constructing atomic invpd")
  expect_length(invpd, 1)                  # once per process and AD type
  expect_true(at("double 0") < invpd && invpd < at("tape 1"))
})
