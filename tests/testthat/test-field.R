# The Gaussian field density: 0.5 log det Sigma + 0.5 w' Sigma^-1 w + n log(sqrt(2 pi))
# with Sigma(i,j) = sd^2 exp(-D(i,j) / range) + 1e-6 [i == j], taken out of the
# objective by tk_field_term (helper-terms.R) and checked against
# mvtnorm::dmvnorm on the same Sigma (tk_ref_field).

d2 <- function(d) matrix(c(0, d, d, 0), 2, 2)  # two sites at distance d
rand_D <- function(n, seed) {
  set.seed(seed)
  D <- as.matrix(dist(matrix(runif(2 * n), n, 2)))
  dimnames(D) <- NULL
  D
}

test_that("the field term matches dmvnorm on the same covariance, double build and tape", {
  set.seed(42)
  D5 <- rand_D(5, 1)
  D_diag <- D5; diag(D_diag) <- c(0, 0.02, 0, 0.05, 0.01)  # non-zero D(i,i)
  xy <- matrix(runif(8), 4, 2); xy[3, ] <- xy[2, ]          # two sites at distance 0
  D_tie <- unname(as.matrix(dist(xy)))
  cases <- list(
    one_site       = list(w = 0.5, D = matrix(0, 1, 1), lr = 0, ls = 0),
    one_site_far   = list(w = -2, D = matrix(0, 1, 1), lr = 3, ls = 1.5),
    two_sites      = list(w = c(1, -1), D = d2(1), lr = 0, ls = 0),
    five_sites     = list(w = rnorm(5), D = D5, lr = log(0.4), ls = log(0.7)),
    long_range     = list(w = rnorm(5), D = D5, lr = log(50), ls = log(2)),
    short_range    = list(w = rnorm(5), D = D5, lr = log(0.01), ls = log(0.3)),
    nonzero_diag   = list(w = rnorm(5), D = D_diag, lr = log(0.1), ls = 0),
    distance_zero  = list(w = rnorm(4), D = D_tie, lr = log(0.3), ls = log(0.5)),
    tiny_sd        = list(w = c(1, 2), D = d2(1), lr = 0, ls = -800))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    stopifnot(min(eigen(tk_ref_sigma(cs$D, length(cs$w), cs$lr, cs$ls))$values) > 0)
    ref <- tk_ref_field(cs$w, cs$D, cs$lr, cs$ls)
    for (build in c("double", "tape"))
      expect_equal(tk_field_term(cs$w, cs$D, cs$lr, cs$ls, build), ref, tolerance = 1e-9,
                   info = paste(nm, build))
  }
})

test_that("the field term takes its hand-computed values on small fields", {
  log_2pi_half <- 0.9189385332046727  # log(sqrt(2 pi))
  s <- 1 + 1e-6                        # sd^2 exp(0) + 1e-6 at log_range = log_sd = 0
  # exact: the closed form (one site; two sites by their 2 x 2 determinant and
  # inverse; sd = 0, Sigma = 1e-6 I); about: the same worked by hand to 3 figures
  two <- function(w, off) {
    S <- matrix(c(s, off, off, s), 2)
    0.5 * log(s^2 - off^2) + 0.5 * drop(w %*% solve(S, w)) + 2 * log_2pi_half
  }
  cases <- list(
    list(w = 0.5, D = matrix(0, 1, 1), ls = 0,
         exact = 0.5 * log(s) + 0.5 * 0.25 / s + log_2pi_half, about = 1.04, tol = 0.005),
    list(w = c(1, -1), D = d2(1), ls = 0, exact = two(c(1, -1), exp(-1)), about = 3.35, tol = 0.005),
    list(w = c(0, 0), D = matrix(0, 2, 2), ls = 0, exact = two(c(0, 0), 1), about = -4.72, tol = 0.005),
    list(w = c(1, 2), D = d2(1), ls = -800,
         exact = 2 * (0.5 * log(1e-6) + log_2pi_half) + (0.5 / 1e-6) * 5, about = 2.5e6, tol = 1e-5))
  for (cs in cases) {
    got <- tk_field_term(cs$w, cs$D, 0, cs$ls)
    expect_equal(got, cs$exact, tolerance = 1e-9)
    expect_equal(got, cs$about, tolerance = cs$tol)
  }
})

test_that("an indefinite covariance gives NaN on both builds, with no message", {
  D <- d2(-1)  # Sigma = (1.000001, e; e, 1.000001), e = exp(1): determinant about -6.39
  Sigma <- tk_ref_sigma(D, 2, 0, 0)
  expect_lt(min(eigen(Sigma, symmetric = TRUE)$values), 0)
  expect_equal(det(Sigma), -6.39, tolerance = 1e-3)
  expect_silent(value <- tk_field_term(c(1, -1), D, 0, 0))
  expect_true(is.nan(value))
  expect_true(is.nan(tk_field_term(c(1, -1), D, 0, 0, "tape")))
})

test_that("only the leading n_site x n_site block of a larger D is read", {
  set.seed(3)
  n <- 4
  D <- rand_D(7, 4)                   # 7 x 7 for 4 sites
  w <- rnorm(n)
  case <- tk_bare(w, D, log_range = log(c(0.3, 0.6)), log_sd = log(c(0.8, 0.4)))
  base <- tk_value(case)
  block <- case; block$data$D <- D[1:n, 1:n]
  expect_identical(tk_value(block), base)
  expect_equal(tk_value(case, "tape"), base, tolerance = 1e-12)
  outside <- list(c(5, 1), c(1, 5), c(7, 7), c(5, 6), c(4, 7), c(7, 4))
  for (ij in outside) {
    changed <- case
    changed$data$D[ij[1], ij[2]] <- 100 + runif(1)
    expect_identical(tk_value(changed), base, info = paste(ij, collapse = ","))
  }
  # negative control: an element inside the block does count
  changed <- case
  changed$data$D[4, 3] <- changed$data$D[3, 4] <- D[4, 3] + 0.2
  expect_false(isTRUE(all.equal(tk_value(changed), base)))
  # and the value is that of the leading block
  expect_equal(tk_value(case) - sum(tk_ref_terms(case)),
               tk_ref_field(w, D, log(0.3), log(0.8)) + tk_ref_field(w, D, log(0.6), log(0.4)),
               tolerance = 1e-9)
})

test_that("with an asymmetric D the value depends only on the lower triangle", {
  set.seed(5)
  n <- 4
  D <- rand_D(n, 6)
  w <- rnorm(n)
  value <- function(D) tk_field_term(w, D, log(0.4), log(0.6))
  base <- value(D)
  for (ij in list(c(1, 2), c(1, 4), c(3, 4))) {   # row < column: the upper triangle
    upper <- D
    upper[ij[1], ij[2]] <- D[ij[1], ij[2]] + 0.5
    expect_identical(value(upper), base, info = paste(ij, collapse = ","))
    lower <- D                                    # negative control: its mirror counts
    lower[ij[2], ij[1]] <- D[ij[2], ij[1]] + 0.5
    mirrored <- lower
    mirrored[upper.tri(mirrored)] <- t(lower)[upper.tri(mirrored)]
    expect_false(isTRUE(all.equal(value(lower), base)))
    expect_equal(value(lower), tk_ref_field(w, mirrored, log(0.4), log(0.6)), tolerance = 1e-9)
  }
})

test_that("with no sites the field terms are 0 on the double build and the tape", {
  case <- tk_bare(numeric(0), matrix(0, 0, 0), log_range = c(0.3, -0.2), log_sd = c(-1, 0.4))
  expected <- sum(tk_ref_terms(case))  # the priors alone
  expect_equal(tk_value(case, "double"), expected, tolerance = 1e-12)
  expect_equal(tk_value(case, "tape"), expected, tolerance = 1e-12)
})
