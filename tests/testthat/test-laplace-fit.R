# A short Laplace fit: data simulated from the model itself with known
# parameters (fields drawn from their Gaussian distributions, cells from the
# GEV), the fields integrated out, the rest estimated by nlminb.

simulate_fit_case <- function(n_site = 30, n_occasion = 20, seed = 11) {
  set.seed(seed)
  D <- unname(as.matrix(dist(matrix(runif(2 * n_site), n_site, 2))))
  field <- function(lr, ls)
    as.vector(mvtnorm::rmvnorm(1, sigma = tk_ref_sigma(D, n_site, lr, ls)))
  truth <- list(beta = c(20, 1), alpha = c(log(2), 0.1), gamma = 0.8, delta = 0.1,
                xi_t = qlogis(0.6),                          # xi = 0.1
                log_range = log(c(0.3, 0.4, 0.3)), log_sd = log(c(1, 0.3, 0.2)))
  truth$w0 <- field(truth$log_range[1], truth$log_sd[1])
  truth$W <- matrix(field(truth$log_range[2], truth$log_sd[2]), n_site, 1)
  truth$v0 <- field(truth$log_range[3], truth$log_sd[3])
  data <- list(Y = matrix(0, n_site, n_occasion), D = D,
               Zmu = cbind(1, rnorm(n_site)), Zsig = cbind(1, rnorm(n_site)),
               X = matrix(rnorm(n_occasion), n_occasion, 1), use_svc = 1,
               pc_r0 = rep(0.05, 3), pc_s0 = c(2, 1, 0.5), pc_ar = 0.05, pc_as = 0.05,
               xi_ab = c(2, 2), sd_mu = 100, sd_lsig = 10)
  p <- tk_predictors(data, truth)
  data$Y[] <- evd::rgev(n_site * n_occasion, p$mu, p$sigma, p$xi)
  data$Y[sample(length(data$Y), 12)] <- NA
  # starting values a user would take from the data
  start <- list(beta = c(mean(data$Y, na.rm = TRUE), 0),
                alpha = c(log(sd(data$Y, na.rm = TRUE)), 0), gamma = 0, delta = 0,
                xi_t = 0.1, log_range = rep(log(0.3), 3), log_sd = rep(log(0.5), 3),
                w0 = rep(0, n_site), W = matrix(0, n_site, 1), v0 = rep(0, n_site))
  list(data = data, parameters = start, truth = truth)
}

test_that("a Laplace fit of simulated data converges and reports xi with a standard error", {
  case <- simulate_fit_case()
  obj <- tk_obj(case, random = c("w0", "W", "v0"))
  opt <- nlminb(obj$par, obj$fn, obj$gr)
  expect_identical(opt$convergence, 0L)
  expect_lt(max(abs(obj$gr(opt$par))), 0.01)
  sdr <- sdreport(obj)
  expect_true(sdr$pdHess)
  xi <- summary(sdr, "report")
  expect_identical(rownames(xi), "xi")
  expect_true(is.finite(xi[1, "Std. Error"]) && xi[1, "Std. Error"] > 0)
  # the estimate is where the simulation put it: xi = 0.1, within 4 standard errors
  expect_lt(abs(xi[1, "Estimate"] - 0.1), 4 * xi[1, "Std. Error"])
  expect_equal(unname(opt$par[1:2]), case$truth$beta, tolerance = 0.05)
})

test_that("with use_svc 0 the example's fit maps the W fields off and has a positive-definite Hessian", {
  # Without use_svc the W fields' log_range and log_sd enter no term: left
  # free (negative control, W alone mapped off) they make the Hessian singular.
  lib <- new.env()
  sys.source(test_path("..", "..", "tools", "fit-lib.R"), envir = lib)
  sim <- lib$tarnik_simulate(n_site = 30, n_occasion = 30, use_svc = 0, seed = 2)
  fit <- lib$tarnik_fit(sim)
  expect_identical(fit$opt$convergence, 0L)
  expect_true(fit$rep$pdHess)
  expect_true(all(is.finite(sqrt(diag(fit$rep$cov.fixed)))))
  expect_true(fit$converged)
  # fields 0 and n_cov + 1 keep their log_range and log_sd, and the table
  # names them by their place
  tab <- lib$tarnik_fixed_table(fit, sim$truth)
  expect_identical(grep("^log_", tab$parameter, value = TRUE),
                   c("log_range[1]", "log_range[4]", "log_sd[1]", "log_sd[4]"))
  start <- fit$obj$env$parList(fit$opt$par)
  only_w <- MakeADFun(sim$data, start, random = c("w0", "v0"), DLL = "Tarnik", silent = TRUE,
                      map = list(W = factor(rep(NA, length(start$W)))))
  expect_false(suppressWarnings(sdreport(only_w, only_w$par))$pdHess)
})
