# Where a finite cell takes the penalty -1e10, its term is constant in the
# parameters: every derivative of it is 0, the Hessian included, whatever the
# discarded GEV formula would have given there (for 0 < xi below about 0.026 its
# power overflows at the floor).  Cells inside the support keep their values and
# their Hessian.  Each cell is a one-cell case (helper-cell.R); its part of a
# Hessian is the Hessian with Y = y less the one with Y = NA.

# The Hessian of a one-cell case at its parameters: through MakeADFun (the
# Jacobian of the gradient tape) and from the Hessian tape (MakeADHessObject2,
# which holds one triangle, as a symmetric matrix).
tk_cell_hessians <- function(y, mu, lsig, xi_t) {
  case <- tk_cell(y, mu, lsig, xi_t)
  obj <- tk_obj(case)
  h <- tk_hessian(case)
  tape <- matrix(0, length(obj$par), length(obj$par))
  tape[cbind(h$i + 1, h$j + 1)] <- h$value
  tape[cbind(h$j + 1, h$i + 1)] <- h$value
  list(he = obj$he(obj$par), tape = tape)
}

# Penalty cells: the issue's own case (xi 0.01, y -1000), xi 0.02, a negative xi
# above the upper end of the support, and z exactly at the largest double below
# the floor and below it (xi a power of two, see helper-cell.R), with xi small
# enough that the power overflows at the floor, and negative.
tk_penalty_cells <- rbind(
  data.frame(y = c(-1000, -500, 1e6), mu = c(1, 1, 0), lsig = c(0, log(2), 0),
             xi_t = c(qlogis(0.51), qlogis(0.52), qlogis(0.3))),
  data.frame(y = c(tk_y_for_z(tk_z_below_floor, 2^-6), tk_y_for_z(2^-30, 2^-6),
                   tk_y_for_z(tk_z_below_floor, -2^-3)),
             mu = 0, lsig = 0, xi_t = c(tk_xi_t_exact(2^-6), tk_xi_t_exact(2^-6),
                                        tk_xi_t_exact(-2^-3))))

test_that("a penalty cell keeps the value -1e10 in the double build and the tape", {
  for (build in c("double", "tape"))
    expect_identical(tk_cell_terms(tk_penalty_cells, build), rep(-1e10, nrow(tk_penalty_cells)),
                     info = build)
})

test_that("a penalty cell adds nothing to the Hessian, and nothing is NaN", {
  for (j in seq_len(nrow(tk_penalty_cells))) {
    r <- tk_penalty_cells[j, ]
    on <- tk_cell_hessians(r$y, r$mu, r$lsig, r$xi_t)
    off <- tk_cell_hessians(NA, r$mu, r$lsig, r$xi_t)
    label <- sprintf("y %g, xi %g", r$y, tk_xi(r$xi_t))
    for (h in names(on)) {
      expect_false(anyNA(on[[h]]), label = paste(label, "-", h))
      expect_identical(on[[h]] - off[[h]], 0 * off[[h]], label = paste(label, "-", h))
    }
  }
})

test_that("cells inside the support keep their values and their Hessian", {
  # negative control: the same Hessian comparison sees a cell's part where it
  # has one.  Small positive and negative xi, z near the floor (z = 2^-6 at
  # xi < 0) and away from it.
  cells <- data.frame(y = c(-20, 3, tk_y_for_z(0.25, 2^-3), 1.5, tk_y_for_z(2^-6, -2^-3)),
                      mu = c(1, 1, 0, 0.5, 0), lsig = c(log(2), 0, 0, log(0.7), 0),
                      xi_t = c(qlogis(0.52), qlogis(0.51), tk_xi_t_exact(2^-3), qlogis(0.3),
                               tk_xi_t_exact(-2^-3)))
  ref <- tk_ref_gev(cells$y, cells$mu, exp(cells$lsig), tk_xi(cells$xi_t))
  expect_true(all(ref > -1e10))
  for (build in c("double", "tape"))
    expect_equal(tk_cell_terms(cells, build), ref, tolerance = 1e-10, info = build)
  for (j in seq_len(nrow(cells))) {
    r <- cells[j, ]
    on <- tk_cell_hessians(r$y, r$mu, r$lsig, r$xi_t)
    off <- tk_cell_hessians(NA, r$mu, r$lsig, r$xi_t)
    # the cell's mu is beta + w0, its log sigma alpha + v0 (theta 1, 8; 2, 9);
    # steps small enough that z stays inside the support
    want <- numDeriv::hessian(function(th)
      -tk_ref_gev(r$y, th[1] + th[8], exp(th[2] + th[9]), tk_xi(th[3])),
      tk_cell_theta(r$mu, r$lsig, r$xi_t), method.args = list(d = 1e-3))
    label <- sprintf("y %g, xi %g", r$y, tk_xi(r$xi_t))
    expect_gt(max(abs(want)), 0.1, label = label)
    # numDeriv's second differences carry relative errors of about 1e-5 here
    for (h in names(on))
      expect_equal(on[[h]] - off[[h]], want, tolerance = 1e-4, label = paste(label, "-", h))
  }
})
