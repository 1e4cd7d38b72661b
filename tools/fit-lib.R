# The example analysis of Tarnik, as functions that tools/fit.R, tools/bench.R
# and tools/fuzz.R share: simulate a data set from the model itself with known parameters, build
# the starting values a user would take from the data, and fit by Laplace
# approximation.  Plain base R and TMB.
suppressPackageStartupMessages(library(TMB))

# Loads the module that TARNIK_SO names (make sets it), once per process.
tarnik_load <- function(so = Sys.getenv("TARNIK_SO", file.path("build", "Tarnik.so"))) {
  if (!"Tarnik" %in% names(getLoadedDLLs())) dyn.load(normalizePath(so, mustWork = TRUE))
  invisible(so)
}

# A report environment for the module's .Call entry points: EvalDoubleFunObject
# re-reads the data from the variable "data" in its enclosure.  TMB does not
# protect it, so keep it referenced while the object lives.
tarnik_report_env <- function(data) {
  holder <- new.env()
  holder$data <- data
  new.env(parent = holder)
}

# Priors of the example, by field (w0, the columns of W, v0):
#  - range: P(range < 0.1) = 0.05 for every field: the sites lie on the unit
#    square, and a range below a tenth of its side is unlikely a priori.
#  - sd: P(sd > s0) = 0.05 with s0 = 2 for w0 (location units; the data's scale
#    is about 2), 1 for the site-varying slopes, 0.5 for v0 (log-scale units).
#  - Beta(9, 6) on xi + 0.5: the usual geophysical prior for block maxima, mean
#    xi 0.1 and sd 0.12, weak beside 2000 cells.
#  - normal priors of sd 100 on beta and gamma, 10 on alpha and delta: vague.
tarnik_priors <- function(n_cov) {
  list(pc_r0 = rep(0.1, n_cov + 2), pc_s0 = c(2, rep(1, n_cov), 0.5),
       pc_ar = 0.05, pc_as = 0.05, xi_ab = c(9, 6), sd_mu = 100, sd_lsig = 10)
}

# The true parameters of the example (the fields are drawn in tarnik_simulate).
tarnik_truth <- function(n_cov = 2) {
  list(beta = c(20, 1.5),                     # intercept, site covariate
       alpha = c(log(2), 0.15),
       gamma = rep_len(c(1, -0.6), n_cov),    # mean coefficients of the occasion covariates
       delta = rep_len(c(0.1, -0.05), n_cov),
       xi_t = qlogis(0.15 + 0.5),             # xi = 0.15
       log_range = log(c(0.3, rep_len(c(0.4, 0.25), n_cov), 0.5)),
       log_sd = log(c(1, rep_len(c(0.4, 0.3), n_cov), 0.2)))
}

# A zero-mean Gaussian field over the sites with the model's covariance
# sd^2 exp(-D / range) + 1e-6 I.
tarnik_rfield <- function(D, log_range, log_sd) {
  S <- exp(2 * log_sd) * exp(-D / exp(log_range)) + diag(1e-6, nrow(D))
  as.vector(crossprod(chol(S), rnorm(nrow(D))))
}

# GEV draws by inversion: mu + sigma ((-log U)^(-xi) - 1) / xi, Gumbel at xi = 0.
tarnik_rgev <- function(n, mu, sigma, xi) {
  e <- -log(runif(n))
  if (xi == 0) mu - sigma * log(e) else mu + sigma * (e^(-xi) - 1) / xi
}

# A data set simulated from the model: n_site sites scattered on the unit
# square, n_occasion occasions, n_cov occasion covariates, an intercept and one
# site covariate in Zmu and Zsig, the fraction na of the cells NA.  Returns the
# data list, the true parameter list (in the model's order) and the site
# coordinates.
tarnik_simulate <- function(n_site = 60, n_occasion = 40, n_cov = 2, use_svc = 1,
                            na = 0.05, seed = 1) {
  set.seed(seed)
  xy <- cbind(x = runif(n_site), y = runif(n_site))
  D <- as.matrix(dist(xy))
  dimnames(D) <- NULL
  Zmu <- cbind(1, rnorm(n_site))
  Zsig <- cbind(1, rnorm(n_site))
  X <- matrix(rnorm(n_occasion * n_cov), n_occasion, n_cov)
  p <- tarnik_truth(n_cov)
  p$w0 <- tarnik_rfield(D, p$log_range[1], p$log_sd[1])
  p$W <- matrix(0, n_site, n_cov)
  if (use_svc == 1)
    for (k in seq_len(n_cov)) p$W[, k] <- tarnik_rfield(D, p$log_range[k + 1], p$log_sd[k + 1])
  p$v0 <- tarnik_rfield(D, p$log_range[n_cov + 2], p$log_sd[n_cov + 2])
  # location and log-scale of every cell, as the model defines them
  mu <- as.vector(Zmu %*% p$beta) + p$w0 +
    (matrix(p$gamma, n_site, n_cov, byrow = TRUE) + p$W) %*% t(X)
  lsig <- outer(as.vector(Zsig %*% p$alpha) + p$v0, as.vector(X %*% p$delta), "+")
  Y <- matrix(tarnik_rgev(n_site * n_occasion, mu, exp(lsig), plogis(p$xi_t) - 0.5),
              n_site, n_occasion)
  Y[sample(length(Y), round(na * length(Y)))] <- NA
  data <- c(list(Y = Y, D = D, Zmu = Zmu, Zsig = Zsig, X = X, use_svc = use_svc),
            tarnik_priors(n_cov))
  list(data = data, truth = p, xy = xy)
}

# Starting values a user would take from the data alone: the location intercept
# at the Gumbel location and the log-scale intercept at the Gumbel log-scale
# of all observed cells (moment estimates), xi_t = 0 (xi = 0, the Gumbel case),
# ranges of a fifth of the unit square, field sds of 0.5, everything else 0.
tarnik_start <- function(data) {
  n_site <- nrow(data$Y); n_cov <- ncol(data$X)
  s <- sd(data$Y, na.rm = TRUE) * sqrt(6) / pi
  list(beta = c(mean(data$Y, na.rm = TRUE) - 0.5772 * s, rep(0, ncol(data$Zmu) - 1)),
       alpha = c(log(s), rep(0, ncol(data$Zsig) - 1)),
       gamma = rep(0, n_cov), delta = rep(0, n_cov), xi_t = 0,
       log_range = rep(log(0.2), n_cov + 2), log_sd = rep(log(0.5), n_cov + 2),
       w0 = rep(0, n_site), W = matrix(0, n_site, n_cov), v0 = rep(0, n_site))
}

# The Laplace approximation over the fields.  Without use_svc (the model
# truncates it toward zero) the columns of W are no fields: they are fixed at
# their values (mapped off), and so are the entries of log_range and log_sd of
# fields 1 .. n_cov, which then enter no term and would make the Hessian
# singular.
tarnik_obj <- function(data, parameters, silent = TRUE) {
  svc <- trunc(data$use_svc) == 1
  map <- list()
  if (!svc) {
    fields <- factor(c(1, rep(NA, ncol(data$X)), 2))
    map <- list(W = factor(rep(NA, length(parameters$W))), log_range = fields, log_sd = fields)
  }
  random <- c("w0", if (svc) "W", "v0")
  MakeADFun(data, parameters, random = random, map = map, DLL = "Tarnik", silent = silent)
}

# Builds the object, minimises with nlminb and runs sdreport.  The wall time
# covers all three.
tarnik_fit <- function(sim, start = tarnik_start(sim$data), sdreport = TRUE,
                       control = list(eval.max = 400, iter.max = 300)) {
  t0 <- proc.time()[["elapsed"]]
  obj <- tarnik_obj(sim$data, start)
  opt <- nlminb(obj$par, obj$fn, obj$gr, control = control)
  t_opt <- proc.time()[["elapsed"]] - t0
  rep <- if (sdreport) sdreport(obj, opt$par)
  list(obj = obj, opt = opt, rep = rep, time = proc.time()[["elapsed"]] - t0,
       time_opt = t_opt, iterations = opt$iterations,
       converged = opt$convergence == 0 && is.finite(opt$objective) &&
         (is.null(rep) || rep$pdHess))
}

# The table of fixed parameters: true value, estimate, standard error.  An
# element's index is its place in the parameter, past the elements mapped off.
tarnik_fixed_table <- function(fit, truth) {
  est <- fit$rep$par.fixed
  se <- sqrt(diag(fit$rep$cov.fixed))
  nm <- names(est)
  map <- fit$obj$env$map
  free <- lapply(setNames(nm = unique(nm)), function(n)
    if (is.null(map[[n]])) seq_along(truth[[n]]) else which(!is.na(map[[n]])))
  idx <- unlist(free, use.names = FALSE)  # each parameter's elements are together
  true <- mapply(function(n, i) truth[[n]][i], nm, idx)
  label <- unname(ifelse(lengths(truth[nm]) > 1, paste0(nm, "[", idx, "]"), nm))
  data.frame(parameter = label, true = true, estimate = est,
             se = se, z = (est - true) / se, row.names = NULL)
}
