# Cells of Y holding NaN, Inf or -Inf (not R's NA): their term keeps its value
# in every build, and where that value is the penalty -1e10 it has no
# derivative, so that a Laplace fit with such a cell is the fit with the cell
# NA, shifted by 1e10.

# xi_t -0.6, 0 and 0.6 give xi of about -0.146, exactly 0 and about 0.146.
nonfinite_cells <- expand.grid(y = c(NaN, Inf, -Inf), xi_t = c(-0.6, 0, 0.6),
                               KEEP.OUT.ATTRS = FALSE)

test_that("a NaN or infinite cell has the same term in the double build and the tape", {
  cells <- cbind(nonfinite_cells, mu = 0.5, lsig = log(2))
  # -1e10 where z is NaN or -Inf; where z = +Inf, what evd::dgev gives: -Inf for
  # y = Inf with xi > 0, NaN (Inf - Inf in the formula) for y = -Inf with xi < 0.
  ref <- tk_ref_gev(cells$y, cells$mu, exp(cells$lsig), tk_xi(cells$xi_t))
  expect_identical(sum(ref == -1e10, na.rm = TRUE), 7L)  # the penalty cases
  for (build in c("double", "tape")) {
    term <- tk_cell_terms(cells, build)
    expect_equal(term, ref, tolerance = 1e-12, info = build)
  }
})

# With a penalty cell the objective lies near 1e10, where doubles are about 2e-6
# apart.  TMB's inner Newton by default searches along its steps by comparing
# objective values, and then stops short (an inner gradient of 1e-5 in the case
# below); plain Newton steps use the gradient only.  The same holds for nlminb's
# relative convergence test, so the fit below minimises fn - 1e10.
newton_steps <- list(smartsearch = FALSE)

# A small case whose cell (2, 3) is set to `y`, as a Laplace objective over the
# fields; a fresh object for each call.
laplace_with_cell <- function(y, xi_t, n_site = 5, n_occasion = 4, n_cov = 2, seed = 3,
                              cell = c(2, 3)) {
  case <- tk_case(n_site = n_site, n_occasion = n_occasion, n_cov = n_cov, xi_t = xi_t,
                  seed = seed)
  case$data$Y[cell[1], cell[2]] <- y
  tk_obj(case, random = c("w0", "W", "v0"), inner.control = newton_steps)
}

xi_of <- function(obj, par = obj$par) {
  summary(sdreport(obj, par.fixed = par), "report")["xi", ]
}

test_that("with a penalty cell the Laplace objective is that of the NA case plus 1e10", {
  penalty <- subset(nonfinite_cells, is.nan(y) | (y == Inf & xi_t <= 0) |
                                        (y == -Inf & xi_t >= 0))
  for (j in seq_len(nrow(penalty))) {
    y <- penalty$y[j]; xi_t <- penalty$xi_t[j]
    label <- sprintf("y = %s, xi_t = %s", y, xi_t)
    cell <- laplace_with_cell(y, xi_t)
    na <- laplace_with_cell(NA, xi_t)
    # 1e10 + 70 carries about 2e-6 of rounding
    expect_equal(cell$fn() - 1e10, na$fn(), tolerance = 1e-5, scale = 1, info = label)
    expect_equal(cell$gr(), na$gr(), tolerance = 1e-10, info = label)
    # An infinite cell at xi = 0 is the penalty only on one side of 0 (on the
    # other its term is -Inf or NaN), so a Hessian by differences is not defined.
    if (is.nan(y) || xi_t != 0)
      expect_equal(xi_of(cell), xi_of(na), tolerance = 1e-8, info = label)
  }
  # Negative control: an observed cell that is finite changes the gradient.
  inside <- laplace_with_cell(12, 0.6)
  expect_false(isTRUE(all.equal(inside$gr(), laplace_with_cell(NA, 0.6)$gr(),
                                tolerance = 1e-6)))
})

test_that("a fit with a NaN cell has the optimum of the fit with that cell NA", {
  make <- function(y) laplace_with_cell(y, 0.6, n_site = 8, n_occasion = 10, n_cov = 1,
                                        seed = 3, cell = c(3, 7))
  na <- make(NA)
  nan <- make(NaN)
  opt <- nlminb(na$par, na$fn, na$gr)
  expect_identical(opt$convergence, 0L)
  # The NA fit's optimum is the NaN case's: the same gradient there, and the
  # same xi and standard error from sdreport.
  expect_equal(nan$gr(opt$par), na$gr(opt$par), tolerance = 1e-8)
  expect_equal(xi_of(nan, opt$par), xi_of(na, opt$par), tolerance = 1e-8)
  # nlminb on the NaN case, shifted by the penalty, ends there too, as far as
  # the rounding of values near 1e10 lets it tell (it may then report that it
  # did not converge).
  fit <- suppressWarnings(nlminb(nan$par, function(p) nan$fn(p) - 1e10, nan$gr))
  expect_equal(fit$par, opt$par, tolerance = 2e-3)
  expect_equal(fit$objective, opt$objective, tolerance = 1e-4, scale = 1)
})
