# The coefficient and shape priors: beta and gamma ~ N(0, sd_mu), alpha and
# delta ~ N(0, sd_lsig), and invlogit(xi_t) ~ Beta(xi_ab[1], xi_ab[2]) on the
# scale of xi_t (with the log-Jacobian log(u) + log(1 - u)).  The cases of
# tk_bare have no sites and no cells, so the objective is these three terms plus
# the PC priors of fields 0 and n_cov + 1, which tk_ref_terms computes in R.

prior_case <- function(beta = numeric(0), gamma = numeric(0), alpha = numeric(0),
                       delta = numeric(0), ...) {
  n_cov <- length(gamma)
  if (length(delta) == 0 && n_cov > 0) delta <- rep(0, n_cov)
  tk_bare(beta = beta, gamma = gamma, alpha = alpha, delta = delta,
          log_range = rep(0, n_cov + 2), log_sd = rep(0, n_cov + 2),
          pc_r0 = rep(1, n_cov + 2), pc_s0 = rep(1, n_cov + 2), ...)
}
# one term as the objective carries it: the objective minus the other known terms
term_of <- function(case, term, build = "double") {
  ref <- tk_ref_terms(case)
  tk_value(case, build) - sum(ref[names(ref) != term])
}

test_that("the normal priors of the coefficients match dnorm", {
  set.seed(11)
  # about: the term worked by hand from the normal density, to 3 figures
  cases <- list(
    list(term = "coef_mu", args = list(beta = c(1, -2), gamma = 0.5, sd_mu = 2), about = 5.49),
    list(term = "coef_mu", args = list(beta = 0.3, sd_mu = 0.1)),                # one element
    list(term = "coef_mu", args = list(gamma = c(-1, 2, 0.1), sd_mu = 3)),       # gamma alone
    list(term = "coef_mu", args = list(beta = rnorm(6), gamma = rnorm(2), sd_mu = 1.7)),
    list(term = "coef_lsig", args = list(alpha = c(1, -2), gamma = 0.5, delta = 0.5, sd_lsig = 2),
         about = 5.49),
    list(term = "coef_lsig", args = list(alpha = rnorm(5), sd_lsig = 0.4)),
    list(term = "coef_lsig", args = list(gamma = rnorm(3), delta = rnorm(3), sd_lsig = 9)))
  for (cs in cases) {
    case <- do.call(prior_case, cs$args)
    p <- case$parameters
    ref <- if (cs$term == "coef_mu")
      -sum(dnorm(c(p$beta, p$gamma), 0, case$data$sd_mu, log = TRUE))
    else -sum(dnorm(c(p$alpha, p$delta), 0, case$data$sd_lsig, log = TRUE))
    info <- deparse(cs$args)
    for (build in c("double", "tape"))
      expect_equal(term_of(case, cs$term, build), ref, tolerance = 1e-12, info = info)
    if (!is.null(cs$about)) expect_equal(ref, cs$about, tolerance = 0.005 / cs$about)
  }
  # the first case term by term: S_beta about -3.85, S_gamma about -1.64
  expect_equal(sum(dnorm(c(1, -2), 0, 2, log = TRUE)), -3.85, tolerance = 0.005 / 3.85)
  expect_equal(dnorm(0.5, 0, 2, log = TRUE), -1.64, tolerance = 0.005 / 1.64)
})

test_that("empty coefficient vectors give an exact 0 whatever their prior sd", {
  base <- tk_value(prior_case(sd_mu = 1, sd_lsig = 1))
  expect_equal(base, sum(tk_ref_terms(prior_case())), tolerance = 1e-14)
  for (sd in c(0, -1, -Inf, Inf, NaN, 1e300)) {
    expect_identical(tk_value(prior_case(sd_mu = sd)), base, info = paste("sd_mu", sd))
    expect_identical(tk_value(prior_case(sd_lsig = sd)), base, info = paste("sd_lsig", sd))
  }
  # one pair empty, the other not: the empty pair still adds exactly nothing
  mu_only <- prior_case(beta = c(0.2, 1), sd_mu = 2, sd_lsig = 1)
  expect_identical(tk_value(prior_case(beta = c(0.2, 1), sd_mu = 2, sd_lsig = -3)),
                   tk_value(mu_only))
})

test_that("a prior sd of 0 or below with a coefficient present gives NaN", {
  cases <- list(
    list(beta = 1, sd_mu = 0), list(beta = 0, sd_mu = 0), list(beta = 1, sd_mu = -2),
    list(gamma = 0.5, sd_mu = 0), list(gamma = 0.5, sd_mu = -1),
    list(alpha = 1, sd_lsig = 0), list(alpha = 1, sd_lsig = -1),
    list(gamma = 0.5, delta = 2, sd_lsig = 0), list(gamma = 0.5, delta = 2, sd_lsig = -0.5))
  for (cs in cases)
    for (build in c("double", "tape"))
      expect_true(is.nan(tk_value(do.call(prior_case, cs), build)),
                  info = paste(deparse(cs), build))
})

test_that("the shape prior matches dbeta with the log-Jacobian of invlogit", {
  # about: the term worked by hand to 3 figures (2 log 2, -log 0.375, ...)
  cases <- read.table(header = TRUE, text = "
    xi_t   a     b     about
    0      1     1     1.39
    0      2     2     0.981
    1      2     3     2.08
    -2.5   0.7   4     NA
    3      5     0.5   NA
    0.4    2     3     NA")
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    case <- prior_case(xi_t = cs$xi_t, xi_ab = c(cs$a, cs$b))
    u <- plogis(cs$xi_t)
    ref <- -(dbeta(u, cs$a, cs$b, log = TRUE) + log(u * (1 - u)))
    for (build in c("double", "tape"))
      expect_equal(term_of(case, "shape", build), ref, tolerance = 1e-12,
                   info = paste(i, build))
    if (!is.na(cs$about)) expect_equal(ref, cs$about, tolerance = 0.005 / cs$about)
  }
  # xi_t = 0 is xi_u = 0.5 exactly: 2 log 2 with a flat prior, -log(0.375) with Beta(2, 2)
  expect_equal(term_of(prior_case(xi_ab = c(1, 1)), "shape"), 2 * log(2), tolerance = 1e-14)
  expect_equal(term_of(prior_case(xi_ab = c(2, 2)), "shape"), -log(0.375), tolerance = 1e-14)
})

test_that("only the first two elements of xi_ab are read", {
  base <- tk_value(prior_case(xi_t = 0.3, xi_ab = c(2, 3)))
  for (extra in list(1, c(-5, NaN), c(Inf, 0, 7)))
    expect_identical(tk_value(prior_case(xi_t = 0.3, xi_ab = c(2, 3, extra))), base)
  # negative controls: each of the first two does count
  expect_false(isTRUE(all.equal(tk_value(prior_case(xi_t = 0.3, xi_ab = c(2.5, 3, 9))), base)))
  expect_false(isTRUE(all.equal(tk_value(prior_case(xi_t = 0.3, xi_ab = c(2, 3.5, 9))), base)))
})

# in double arithmetic xi = invlogit(xi_t) - 0.5 is exactly 0.5 above about 36.7
# and exactly -0.5 below about -38.1 (xi_u = xi + 0.5 is then 1 or 0); just
# inside, the objective stays finite
shape_edges <- data.frame(xi_t = c(36, 37, 40, 1e3, -38, -38.5, -40, -1e3),
                          finite = c(TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))

test_that("a shape pushed to +-0.5 by a large |xi_t| makes the objective non-finite", {
  for (i in seq_len(nrow(shape_edges))) {
    case <- prior_case(xi_t = shape_edges$xi_t[i], xi_ab = c(2, 3))
    expect_identical(is.finite(tk_value(case)), shape_edges$finite[i],
                     info = shape_edges$xi_t[i])
  }
})

test_that("the tape gives the same shape term as the double build near xi = +-0.5", {
  # xi_u is formed from xi, so it rounds twice.  CppAD's tape optimiser sums the
  # constant addends of a chain of additions, so on an optimised tape whose only
  # use of xi is xi_u (no observed cell) (-0.5 + invlogit(xi_t)) + 0.5 loses that
  # rounding; the tape as recorded keeps it, so compare with optimisation off.
  TMB::config(optimize.instantly = 0, DLL = "Tarnik")
  on.exit(TMB::config(optimize.instantly = 1, DLL = "Tarnik"))
  for (i in seq_len(nrow(shape_edges))) {
    case <- prior_case(xi_t = shape_edges$xi_t[i], xi_ab = c(2, 3))
    expect_identical(is.finite(tk_value(case, "tape")), shape_edges$finite[i],
                     info = shape_edges$xi_t[i])
  }
  case <- prior_case(xi_t = -38, xi_ab = c(2, 3))  # xi_u = 2^-54, not invlogit(-38)
  expect_equal(tk_value(case, "tape"), tk_value(case), tolerance = 1e-12)
})

test_that("xi_ab in the parameter list is taken from the parameter vector", {
  case <- prior_case(xi_t = 0.7, xi_ab = c(50, 0.1))           # the data copy, to be ignored
  moved <- case
  moved$parameters <- c(list(xi_ab = c(2, 3)), case$parameters)
  expect_identical(tk_order(moved$data, moved$parameters)[1], "xi_ab")
  theta <- unlist(moved$parameters)
  theta[1:2] <- c(4, 1.5)                                       # not the list's values either
  expected <- prior_case(xi_t = 0.7, xi_ab = c(4, 1.5))
  for (build in c("double", "tape"))
    expect_equal(tk_value(moved, build, theta), tk_value(expected), tolerance = 1e-13,
                 info = build)
  # the Beta shapes are now variables: d nll / d(a, b) = -(d/da, d/db) log dbeta(u; a, b)
  obj <- MakeADFun(moved$data, moved$parameters, DLL = "Tarnik", silent = TRUE)
  u <- plogis(0.7)
  expect_equal(unname(obj$gr(theta)[1:2]),
               -c(digamma(5.5) - digamma(4) + log(u), digamma(5.5) - digamma(1.5) + log(1 - u)),
               tolerance = 1e-10)
})
