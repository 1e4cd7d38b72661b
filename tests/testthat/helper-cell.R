# A single cell of Y, so that the GEV term of the objective can be isolated:
# one site, one occasion, no covariates, intercept-only designs and w0 = v0 = 0.
# The cell's location is then beta, its scale exp(alpha) and its shape
# plogis(xi_t) - 0.5, each exactly as the model forms them.  The cell's term is
# the difference between the objective with Y = y and with Y = NA: every other
# term (the two one-site fields, their priors, the coefficient and shape priors)
# is the same in both and cancels.

tk_cell <- function(y, mu = 0, lsig = 0, xi_t = 0.4) {
  data <- list(Y = matrix(as.numeric(y), 1, 1), D = matrix(0, 1, 1),
               Zmu = matrix(1, 1, 1), Zsig = matrix(1, 1, 1), X = matrix(0, 1, 0),
               use_svc = 0, pc_r0 = c(0.1, 0.1), pc_s0 = c(1, 1), pc_ar = 0.5,
               pc_as = 0.05, xi_ab = c(2, 3), sd_mu = 10, sd_lsig = 5)
  parameters <- list(beta = mu, alpha = lsig, gamma = numeric(0), delta = numeric(0),
                     xi_t = xi_t, log_range = c(0, 0), log_sd = c(0, 0), w0 = 0,
                     W = matrix(0, 1, 0), v0 = 0)
  list(data = data, parameters = parameters)
}

# The parameter vector of a cell case: beta, alpha, xi_t, log_range, log_sd, w0, v0.
tk_cell_theta <- function(mu = 0, lsig = 0, xi_t = 0.4) {
  unlist(tk_cell(0, mu, lsig, xi_t)$parameters)
}

# The shape as the model derives it from xi_t (R's plogis is 1 / (1 + exp(-x))).
tk_xi <- function(xi_t) plogis(xi_t) - 0.5

# The objective of a one-cell case holding y, as a function of theta, on the
# double build (one DoubleFun object, evaluated again for each theta) or as an
# order-0 sweep of a tape recorded at the parameters mu, lsig, xi_t.
tk_cell_fn <- function(y, build = c("double", "tape"), mu = 0, lsig = 0, xi_t = 0.4) {
  case <- tk_cell(y, mu, lsig, xi_t)
  switch(match.arg(build),
         double = tk_double_fn(case$data, case$parameters),
         tape = tk_tape(case$data, case$parameters))
}

# The double build as a function of theta, made once: for numDeriv and for grids.
# The object does not protect the report environment from R's garbage
# collector (MakeADFun keeps it in its own environment); here the closure's
# environment, which holds env, keeps it alive.
tk_double_fn <- function(data, parameters) {
  env <- tk_report_env(data)
  f <- TMB:::MakeDoubleFunObject(data, parameters, env, DLL = "Tarnik")
  function(theta) as.vector(TMB:::EvalDoubleFunObject(f, theta))
}

# The GEV term log f(y) of one cell as it enters the objective, for each row of
# a table with columns y, mu, lsig and xi_t: -(nll(Y = y) - nll(Y = NA)).
tk_cell_terms <- function(cells, build = c("double", "tape")) {
  build <- match.arg(build)
  out <- numeric(nrow(cells))
  for (j in seq_len(nrow(cells))) {
    r <- cells[j, ]
    theta <- tk_cell_theta(r$mu, r$lsig, r$xi_t)
    on <- tk_cell_fn(r$y, build, r$mu, r$lsig, r$xi_t)
    off <- tk_cell_fn(NA, build, r$mu, r$lsig, r$xi_t)
    out[j] <- -(on(theta) - off(theta))
  }
  out
}

# An xi_t at which the model's shape plogis(xi_t) - 0.5 is exactly xi.
tk_xi_t_exact <- function(xi) {
  x0 <- qlogis(xi + 0.5)
  for (k in c(0, rbind(seq_len(64), -seq_len(64)))) {
    x <- x0 * (1 + k * 2^-54)
    if (tk_xi(x) == xi) return(x)
  }
  stop("no xi_t gives xi = ", format(xi, digits = 17))
}

# A y at which the model's z = 1 + ((xi * (y - mu)) / sigma), with mu = 0 and
# sigma = 1, is exactly the double z, for a shape xi that is a power of two (so
# that xi * y is exact).  z = 1 + q with q in [-1, -0.5) is a multiple of 2^-53,
# so only such z can be reached.
tk_y_for_z <- function(z, xi) {
  y <- (z - 1) / xi
  stopifnot(1 + xi * y == z)
  y
}

# The two doubles next to the floor 1e-8 that z can take.  1e-8 itself is not a
# multiple of 2^-53, so z can never equal the floor exactly: the strict
# comparison shows only as the value at these two neighbours.
tk_z_below_floor <- floor(1e-8 * 2^53) / 2^53
tk_z_above_floor <- tk_z_below_floor + 2^-53
