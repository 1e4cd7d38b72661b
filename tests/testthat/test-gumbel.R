# The shape at exactly 0 (xi_t = 0, the natural starting value): the GEV term
# is the Gumbel log density -log(sigma) - t - exp(-t), t = (y - mu) / sigma,
# where the general formula would give NaN (1 + 1/xi is infinite).  xi = -0
# cannot be reached through xi_t (plogis(0) - 0.5 is +0), so only +0 is tested.

# Cells at xi = 0, with t = (y - mu) / sigma far into both tails.
gumbel_cells <- function() {
  t <- c(-700, -30, -5, -1, 0, 0.5, 3, 40, 700, 1e5)
  cells <- expand.grid(t = t, mu = c(0, 2.5), lsig = c(0, log(0.3)))
  cells$y <- cells$mu + cells$t * exp(cells$lsig)
  cells$xi_t <- 0
  cells
}

test_that("xi_t = 0 gives xi exactly 0", {
  expect_identical(tk_xi(0), 0)
  case <- tk_case(n_site = 2, n_occasion = 2, n_cov = 1, xi_t = 0)
  expect_identical(tk_obj(case, ADreport = TRUE)$fn(), c(xi = 0))
})

test_that("at xi = 0 the cell term is the Gumbel log density, on the double build", {
  cells <- gumbel_cells()
  ref <- evd::dgev(cells$y, cells$mu, exp(cells$lsig), shape = 0, log = TRUE)
  expect_true(all(is.finite(ref)))
  expect_equal(tk_cell_terms(cells), ref, tolerance = 1e-10)
})

test_that("a tape recorded at xi != 0 gives the Gumbel term when xi reaches 0, and back", {
  cells <- gumbel_cells()
  ref <- evd::dgev(cells$y, cells$mu, exp(cells$lsig), shape = 0, log = TRUE)
  off <- tk_cell_fn(NA)
  for (rec in c(0.8, -0.8)) {  # xi about 0.19 and -0.19 at recording
    for (j in seq_len(nrow(cells))) {
      r <- cells[j, ]
      tape <- tk_cell_fn(r$y, "tape", r$mu, r$lsig, xi_t = rec)
      at0 <- tk_cell_theta(r$mu, r$lsig, 0)
      expect_equal(-(tape(at0) - off(at0)), ref[j], tolerance = 1e-10,
                   label = sprintf("recorded at xi_t %g, t = %g", rec, r$t))
      # Away from 0 the same tape gives the general formula again.
      at_rec <- tk_cell_theta(r$mu, r$lsig, rec)
      expect_equal(-(tape(at_rec) - off(at_rec)),
                   tk_ref_gev(r$y, r$mu, exp(r$lsig), tk_xi(rec)), tolerance = 1e-10,
                   label = sprintf("back at xi_t %g, t = %g", rec, r$t))
    }
  }
})

test_that("at xi = 0 a NaN cell still gives -1e10", {
  cells <- data.frame(y = NaN, mu = 0, lsig = 0, xi_t = 0)
  expect_equal(tk_cell_terms(cells, "double"), -1e10, tolerance = 1e-14)
  expect_equal(tk_cell_terms(cells, "tape"), -1e10, tolerance = 1e-14)
  tape <- tk_cell_fn(NaN, "tape", xi_t = 0.8)
  at0 <- tk_cell_theta(xi_t = 0)
  expect_equal(-(tape(at0) - tk_cell_fn(NA)(at0)), -1e10, tolerance = 1e-14)
})

test_that("at xi_t = 0 the objective is the reference sum on every build", {
  case <- tk_case(n_site = 5, n_occasion = 4, n_cov = 1, na = 0.2, xi_t = 0, seed = 21)
  ref <- tk_ref_nll(case$data, case$parameters)
  expect_true(is.finite(ref))
  expect_equal(tk_double(case$data, case$parameters), ref, tolerance = 1e-10)
  expect_equal(tk_tape(case$data, case$parameters)(), ref, tolerance = 1e-10)
  # A tape recorded at xi_t = 0.4, evaluated at xi_t = 0.
  away <- case
  away$parameters$xi_t <- 0.4
  expect_equal(tk_tape(away$data, away$parameters)(unlist(case$parameters)), ref,
               tolerance = 1e-10)
})

test_that("at xi_t = 0 the gradient is finite and matches numDeriv in every component", {
  case <- tk_case(n_site = 4, n_occasion = 3, n_cov = 1, na = 0.2, xi_t = 0, seed = 22)
  away <- case
  away$parameters$xi_t <- -0.6
  theta <- unlist(case$parameters)
  xi_t <- which(names(theta) == "xi_t")
  double <- tk_double_fn(case$data, case$parameters)
  expect_true(is.finite(double(theta)))
  # numDeriv's differences in xi_t step off xi = 0 onto the GEV formula on both
  # sides, so they see the GEV density's true slope in the shape.
  num <- numDeriv::grad(double, theta)
  # Negative control: the cells' share of the xi_t derivative is not zero.
  no_cells <- case
  no_cells$data$Y[] <- NA
  num_prior <- numDeriv::grad(tk_double_fn(no_cells$data, no_cells$parameters), theta)
  expect_gt(abs(num[xi_t] - num_prior[xi_t]), 0.01)
  for (x in list(case, away)) {  # tapes recorded at xi_t = 0 and at xi_t = -0.6
    obj <- tk_obj(x)
    expect_true(is.finite(obj$fn(theta)))
    g <- as.vector(obj$gr(theta))
    expect_true(all(is.finite(g)))
    expect_equal(g, num, tolerance = 1e-6)
  }
})

test_that("a fit with a prior symmetric about xi = 0 does not stick at its start xi_t = 0", {
  # With Beta(2, 2) the prior's slope at xi = 0 is 0; a shape derivative taken
  # from the Gumbel value alone would then be exactly 0 there and the fit would
  # report convergence at xi = 0.
  case <- tk_case(n_site = 8, n_occasion = 15, n_cov = 0, xi_t = 0.6, seed = 5)
  case$data$xi_ab <- c(2, 2)
  case$parameters$xi_t <- 0
  obj <- tk_obj(case, random = c("w0", "v0"))
  fit <- nlminb(obj$par, obj$fn, obj$gr)
  expect_identical(fit$convergence, 0L)
  expect_gt(abs(fit$par[["xi_t"]]), 0.05)
})

test_that("a Laplace fit that starts at xi_t = 0 converges", {
  case <- tk_case(n_site = 8, n_occasion = 10, n_cov = 1, na = 0.1, xi_t = 0.4)
  case$parameters$xi_t <- 0
  obj <- tk_obj(case, random = c("w0", "W", "v0"))
  expect_true(is.finite(obj$fn(obj$par)))
  expect_true(all(is.finite(obj$gr(obj$par))))
  fit <- nlminb(obj$par, obj$fn, obj$gr)
  expect_identical(fit$convergence, 0L)
  expect_true(is.finite(fit$objective))
  # The fit left the starting shape.
  expect_false(fit$par[["xi_t"]] == 0)
})
