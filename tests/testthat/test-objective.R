# The whole objective: fields, priors and the GEV term of every cell that is not
# NA, against the independent sum tk_ref_nll; its report "xi", its gradient and
# the standard error of "xi".

# A case without any occasion: Y has no columns and X no rows.
tk_no_occasion <- function(case) {
  case$data$Y <- case$data$Y[, 0, drop = FALSE]
  case$data$X <- case$data$X[0, , drop = FALSE]
  case
}

objective_cases <- data.frame(
  n_site     = c(6, 5, 4, 3, 7),
  n_occasion = c(5, 4, 6, 3, 2),
  n_cov      = c(2, 1, 0, 3, 1),
  use_svc    = c(1, 0, 1, 1, 1),
  na         = c(0.1, 0.3, 0.2, 0, 0.5),
  seed       = c(1, 2, 3, 4, 5))

test_that("the objective is the reference sum, with NA cells left out, on both builds", {
  for (j in seq_len(nrow(objective_cases))) {
    a <- objective_cases[j, ]
    case <- tk_case(a$n_site, a$n_occasion, a$n_cov, a$use_svc, a$seed, na = a$na)
    double <- tk_double(case$data, case$parameters)
    expect_equal(double, tk_ref_nll(case$data, case$parameters), tolerance = 1e-10,
                 label = paste("case", j))
    expect_equal(tk_tape(case$data, case$parameters)(), double, tolerance = 1e-12,
                 label = paste("tape, case", j))
  }
})

test_that("a NaN cell and a cell outside the support each add 1e10", {
  case <- tk_case(n_site = 5, n_occasion = 4, n_cov = 1, na = 0.2, nan = 2, seed = 7)
  nan <- which(is.nan(case$data$Y))
  expect_length(nan, 2)
  # One more cell far below the lower end of the support (xi > 0).
  p <- tk_predictors(case$data, case$parameters)
  out <- setdiff(which(!is.na(case$data$Y)), nan)[1]
  case$data$Y[out] <- p$mu[out] - 3 * p$sigma[out] / p$xi
  as_na <- case
  as_na$data$Y[c(nan, out)] <- NA
  for (build in c("double", "tape")) {
    value <- function(x) switch(build, double = tk_double(x$data, x$parameters),
                                tape = tk_tape(x$data, x$parameters)())
    expect_equal(value(case) - value(as_na), 3e10, tolerance = 1e-14, label = build)
    # The rest of the objective, against the reference (the 3e10 leave about
    # 1e-5 of absolute rounding).
    expect_equal(value(case) - 3e10, tk_ref_nll(case$data, case$parameters) - 3e10,
                 tolerance = 1e-6, label = build)
  }
  expect_equal(tk_double(as_na$data, as_na$parameters),
               tk_ref_nll(as_na$data, as_na$parameters), tolerance = 1e-10)
})

test_that("with every cell NA or no occasion at all, only fields and priors remain", {
  case <- tk_case(n_site = 5, n_occasion = 3, n_cov = 2)
  all_na <- case
  all_na$data$Y[] <- NA
  none <- tk_no_occasion(case)
  ref <- tk_ref_nll(all_na$data, all_na$parameters)
  for (x in list(all_na, none)) {
    expect_equal(tk_double(x$data, x$parameters), ref, tolerance = 1e-10)
    expect_equal(tk_tape(x$data, x$parameters)(), ref, tolerance = 1e-10)
  }
  # Negative control: the cells do count when observed.
  expect_gt(abs(tk_double(case$data, case$parameters) - ref), 1)
})

test_that("each evaluation reports exactly one entry, xi of length 1", {
  case <- tk_case(n_site = 4, n_occasion = 3, n_cov = 1, na = 0.2)
  all_na <- case
  all_na$data$Y[] <- NA
  for (x in list(case, all_na)) {
    # The object does not protect the report environment from R's garbage
    # collector: it is kept here for as long as the object is evaluated.
    env <- tk_report_env(x$data)
    f <- TMB:::MakeDoubleFunObject(x$data, x$parameters, env, DLL = "Tarnik")
    theta <- unlist(x$parameters)
    for (k in 1:2) {  # a second call on the same object still leaves one entry
      v <- TMB:::EvalDoubleFunObject(f, theta, get_reportdims = TRUE)
      expect_equal(attr(v, "reportdims"), list(xi = 1))
    }
  }
  # The module REPORTs nothing to R's side ...
  expect_identical(tk_obj(case)$report(), list())
  # ... and its one reported value is the shape, on the tape of reported values.
  rep_obj <- tk_obj(case, ADreport = TRUE)
  expect_equal(rep_obj$fn(), c(xi = tk_xi(case$parameters$xi_t)), tolerance = 1e-15)
  theta <- rep_obj$par
  theta[names(theta) == "xi_t"] <- -1.3
  expect_equal(rep_obj$fn(theta), c(xi = tk_xi(-1.3)), tolerance = 1e-15)
})

test_that("the gradient of the tape matches numDeriv on the double build", {
  case <- tk_case(n_site = 4, n_occasion = 3, n_cov = 1, na = 0.2, seed = 11)
  obj <- tk_obj(case)
  double <- tk_double_fn(case$data, case$parameters)
  set.seed(12)
  thetas <- list(obj$par, obj$par + rnorm(length(obj$par), 0, 0.05))
  for (theta in thetas) {
    g <- as.vector(obj$gr(theta))
    expect_true(all(is.finite(g)))
    expect_equal(g, numDeriv::grad(double, theta), tolerance = 1e-6)
  }
})

test_that("sdreport gives xi with a finite positive standard error", {
  case <- tk_case(n_site = 8, n_occasion = 10, n_cov = 1, na = 0.1)
  obj <- tk_obj(case, random = c("w0", "W", "v0"))
  fit <- nlminb(obj$par, obj$fn, obj$gr)
  expect_identical(fit$convergence, 0L)
  sdr <- sdreport(obj)
  s <- summary(sdr, "report")
  expect_identical(rownames(s), "xi")
  xi_t <- which(names(fit$par) == "xi_t")
  expect_equal(s["xi", "Estimate"], tk_xi(fit$par[[xi_t]]), tolerance = 1e-12)
  se <- s["xi", "Std. Error"]
  expect_true(is.finite(se) && se > 0)
  # xi depends on xi_t alone: the delta method on xi_t's variance.
  expect_equal(se, dlogis(fit$par[[xi_t]]) * sqrt(sdr$cov.fixed[xi_t, xi_t]),
               tolerance = 1e-8)
})
