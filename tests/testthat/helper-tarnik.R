# Loads the one build of the module and builds the fixtures that the tests share:
# random cases simulated from the model, and an independent R computation of the
# objective from R's own densities (evd::dgev, mvtnorm::dmvnorm, dnorm, dbeta).
suppressPackageStartupMessages(library(TMB))
if (!"Tarnik" %in% names(getLoadedDLLs())) dyn.load(Sys.getenv("TARNIK_SO"))

# ---- fixtures -------------------------------------------------------------------

# A consistent case: n_site sites on the unit square, n_occasion occasions,
# n_cov occasion covariates; Y simulated from the model at the parameters, so
# that every cell lies inside the GEV support.  na and nan give the fraction of
# cells set to NA and the number of cells set to NaN.
tk_case <- function(n_site = 6, n_occasion = 5, n_cov = 2, use_svc = 1, seed = 1,
                    na = 0, nan = 0, xi_t = 0.4) {
  set.seed(seed)
  xy <- matrix(runif(2 * n_site), n_site, 2)
  D <- as.matrix(dist(xy))
  dimnames(D) <- NULL
  Zmu <- cbind(rep(1, n_site), rnorm(n_site))
  Zsig <- cbind(rep(1, n_site), rnorm(n_site))
  X <- matrix(rnorm(n_occasion * n_cov), n_occasion, n_cov)
  parameters <- list(
    beta = c(10, 0.5), alpha = c(log(2), 0.1),
    gamma = rnorm(n_cov, 0, 0.5), delta = rnorm(n_cov, 0, 0.1),
    xi_t = xi_t,
    log_range = log(runif(n_cov + 2, 0.2, 0.5)), log_sd = log(runif(n_cov + 2, 0.2, 0.6)),
    w0 = rnorm(n_site, 0, 0.3), W = matrix(rnorm(n_site * n_cov, 0, 0.2), n_site, n_cov),
    v0 = rnorm(n_site, 0, 0.1))
  data <- list(Y = matrix(0, n_site, n_occasion), D = D, Zmu = Zmu, Zsig = Zsig, X = X,
               use_svc = use_svc, pc_r0 = rep(0.1, n_cov + 2), pc_s0 = rep(1, n_cov + 2),
               pc_ar = 0.5, pc_as = 0.05, xi_ab = c(2, 3), sd_mu = 10, sd_lsig = 5)
  p <- tk_predictors(data, parameters)
  data$Y[] <- evd::rgev(n_site * n_occasion, p$mu, p$sigma, p$xi)
  if (na > 0) data$Y[sample(length(data$Y), round(na * length(data$Y)))] <- NA
  if (nan > 0) data$Y[sample(which(!is.na(data$Y)), nan)] <- NaN
  list(data = data, parameters = parameters)
}

# Location, scale (n_site x n_occasion) and shape as the model defines them.
tk_predictors <- function(data, parameters) {
  with(c(data, parameters), {
    n_site <- nrow(Y); n_occasion <- ncol(Y); n_cov <- ncol(X)
    coef <- matrix(gamma[seq_len(n_cov)], n_site, n_cov, byrow = TRUE) +
      W[seq_len(n_site), seq_len(n_cov), drop = FALSE]
    mu <- as.vector(Zmu[seq_len(n_site), , drop = FALSE] %*% beta) + w0 +
      coef %*% t(X[seq_len(n_occasion), , drop = FALSE])
    lsig <- outer(as.vector(Zsig[seq_len(n_site), , drop = FALSE] %*% alpha) + v0,
                  as.vector(X[seq_len(n_occasion), , drop = FALSE] %*% delta), "+")
    list(mu = matrix(mu, n_site, n_occasion), sigma = exp(lsig), xi = plogis(xi_t) - 0.5)
  })
}

# ---- independent reference ----------------------------------------------------------

# GEV log density with the model's rules: -1e10 where z = 1 + xi (y - mu) / sigma
# is at most 1e-8 or NaN; the Gumbel density at xi = 0.
tk_ref_gev <- function(y, mu, sigma, xi) {
  if (length(y) == 0) return(numeric(0))
  n <- max(length(y), length(mu), length(sigma), length(xi))
  y <- rep_len(y, n); mu <- rep_len(mu, n); sigma <- rep_len(sigma, n); xi <- rep_len(xi, n)
  z <- 1 + xi * (y - mu) / sigma
  out <- rep(-1e10, n)
  ok <- !is.na(z) & z > 1e-8
  for (s in unique(xi[ok])) {  # evd::dgev takes one shape at a time
    i <- ok & xi == s
    out[i] <- evd::dgev(y[i], mu[i], sigma[i], s, log = TRUE)
  }
  out
}

tk_ref_sigma <- function(D, n, log_range, log_sd) {
  exp(2 * log_sd) * exp(-D[seq_len(n), seq_len(n), drop = FALSE] / exp(log_range)) + diag(1e-6, n)
}

tk_ref_field <- function(w, D, log_range, log_sd) {
  n <- length(w)
  if (n == 0) return(0)
  -mvtnorm::dmvnorm(w, sigma = tk_ref_sigma(D, n, log_range, log_sd), log = TRUE,
                    checkSymmetry = FALSE)
}

# 1/range ~ Exp(lambda_r) and sd ~ Exp(lambda_s), on the log scale.
tk_ref_pc <- function(lr, ls, r0, ar, s0, as) {
  lambda_r <- -log(ar) * r0
  lambda_s <- -log(as) / s0
  dexp(1 / exp(lr), lambda_r, log = TRUE) - 2 * lr + lr +
    dexp(exp(ls), lambda_s, log = TRUE) + ls
}

tk_ref_nll <- function(data, parameters) {
  d <- data; p <- parameters
  for (k in c("pc_r0", "pc_s0", "xi_ab")) if (!is.null(p[[k]])) d[[k]] <- p[[k]]
  n_cov <- ncol(d$X)
  use_svc <- trunc(d$use_svc)
  fields <- c(list(p$w0), if (use_svc == 1) lapply(seq_len(n_cov), function(k) p$W[, k]),
              list(p$v0))
  index <- c(0, if (use_svc == 1) seq_len(n_cov), n_cov + 1) + 1
  nll <- 0
  for (f in seq_along(fields)) {
    k <- index[f]
    nll <- nll + tk_ref_field(fields[[f]], d$D, p$log_range[k], p$log_sd[k]) -
      tk_ref_pc(p$log_range[k], p$log_sd[k], d$pc_r0[k], d$pc_ar, d$pc_s0[k], d$pc_as)
  }
  nll <- nll - sum(dnorm(c(p$beta, p$gamma), 0, d$sd_mu, log = TRUE)) -
    sum(dnorm(c(p$alpha, p$delta), 0, d$sd_lsig, log = TRUE))
  xi_u <- plogis(p$xi_t)
  nll <- nll - (dbeta(xi_u, d$xi_ab[1], d$xi_ab[2], log = TRUE) + log(xi_u) + log(1 - xi_u))
  pr <- tk_predictors(d, p)
  obs <- !(is.na(d$Y) & !is.nan(d$Y))
  nll - sum(tk_ref_gev(d$Y[obs], pr$mu[obs], pr$sigma[obs], pr$xi))
}

# ---- the module at the .Call level ------------------------------------------------------

# EvalDoubleFunObject re-reads the data from the variable "data" in the
# enclosure of the report environment, as MakeADFun arranges it.
tk_report_env <- function(data) {
  holder <- new.env()
  holder$data <- data
  new.env(parent = holder)
}

tk_double <- function(data, parameters, theta = unlist(parameters), ...) {
  f <- TMB:::MakeDoubleFunObject(data, parameters, tk_report_env(data), DLL = "Tarnik")
  TMB:::EvalDoubleFunObject(f, theta, ...)
}

tk_order <- function(data, parameters) {
  TMB:::getParameterOrder(data, parameters, tk_report_env(data), DLL = "Tarnik")
}

# The objective tape: a function of theta (order 0) with the ADFun object attached.
tk_tape <- function(data, parameters) {
  adf <- TMB:::MakeADFunObject(data, parameters, tk_report_env(data), DLL = "Tarnik")
  fn <- function(theta = attr(adf$ptr, "par"), order = 0, ...)
    TMB:::EvalADFunObject(adf, theta, order = order, ...)
  attr(fn, "adfun") <- adf
  fn
}

tk_obj <- function(case, ...) {
  MakeADFun(case$data, case$parameters, DLL = "Tarnik", silent = TRUE, ...)
}
