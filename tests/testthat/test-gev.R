# The GEV term of one cell, isolated through the objective as
# -(nll(Y = y) - nll(Y = NA)) on a one-cell case (helper-cell.R), against
# evd::dgev(log = TRUE); tk_ref_gev adds the floor rule: -1e10 where
# z = 1 + xi (y - mu) / sigma is at most 1e-8 or NaN.

test_that("the cell term is the GEV log density over a grid of y, mu, sigma and xi", {
  cells <- expand.grid(y = c(-3, -0.5, 0, 0.7, 2.5, 12), mu = c(0, 1.3),
                       lsig = log(c(0.4, 2.5)),
                       xi_t = qlogis(0.5 + c(-0.45, -0.2, -0.01, 0.01, 0.15, 0.45)))
  ref <- tk_ref_gev(cells$y, cells$mu, exp(cells$lsig), tk_xi(cells$xi_t))
  # The grid reaches both sides of the support.
  expect_true(any(ref == -1e10) && sum(ref > -1e10) > 100)
  expect_equal(tk_cell_terms(cells), ref, tolerance = 1e-10)
})

test_that("y = mu gives -log(sigma) - 1 for either sign of xi", {
  cells <- expand.grid(y = c(0, 4.2), lsig = c(0, log(3)), xi_t = c(-1.5, 0.7))
  cells$mu <- cells$y
  expect_equal(tk_cell_terms(cells), -cells$lsig - 1, tolerance = 1e-12)
})

test_that("z at or below 1e-8 gives -1e10 and z just above it the formula", {
  # xi a power of two, so that z = 1 + xi * y is exact; z takes the doubles on
  # either side of 1e-8 (it can never be 1e-8 itself, see helper-cell.R).
  floor_cases <- expand.grid(xi = c(0.25, 0.125, 0.0625, -0.125, -0.25),
                             z = c(tk_z_below_floor, tk_z_above_floor))
  for (j in seq_len(nrow(floor_cases))) {
    xi <- floor_cases$xi[j]; z <- floor_cases$z[j]
    y <- tk_y_for_z(z, xi)
    term <- tk_cell_terms(data.frame(y = y, mu = 0, lsig = 0, xi_t = tk_xi_t_exact(xi)))
    expected <- if (z <= 1e-8) -1e10 else evd::dgev(y, 0, 1, xi, log = TRUE)
    expect_equal(term, expected, tolerance = 1e-12, label = sprintf("xi %g, z %.17g", xi, z))
  }
})

test_that("far outside the support the term stays -1e10", {
  cells <- data.frame(y = c(-1e6, -5, 1e6, 9), mu = 0, lsig = 0,
                      xi_t = qlogis(0.5 + c(0.3, 0.3, -0.3, -0.3)))
  expect_equal(tk_cell_terms(cells), rep(-1e10, 4), tolerance = 1e-14)
})

test_that("just above the floor the formula applies, far below -1e10 for xi > 0", {
  # sigma = 1, mu = 0 and z about 2e-8: about -9.77e76 for xi = 0.1 and about
  # -53.2 for xi = -0.25 (evd::dgev at the same point).
  xi_t <- qlogis(0.5 + c(0.1, -0.25))
  xi <- tk_xi(xi_t)
  cells <- data.frame(y = (2e-8 - 1) / xi, mu = 0, lsig = 0, xi_t = xi_t)
  term <- tk_cell_terms(cells)
  expect_equal(term, c(-9.77e76, -53.2), tolerance = 1e-3)
  # z is about 2e-8 only up to rounding, so the power carries a relative error
  # of about 1e-8 between the two ways of forming it.
  expect_equal(term, c(evd::dgev(cells$y[1], 0, 1, xi[1], log = TRUE),
                       evd::dgev(cells$y[2], 0, 1, xi[2], log = TRUE)), tolerance = 1e-6)
})

test_that("a NaN cell adds 1e10 to the objective and an NA cell adds nothing", {
  pars <- data.frame(mu = c(0, 2), lsig = c(0, log(0.5)), xi_t = c(0.6, -0.8))
  for (j in seq_len(nrow(pars))) {
    theta <- tk_cell_theta(pars$mu[j], pars$lsig[j], pars$xi_t[j])
    nan <- tk_cell_fn(NaN)(theta)
    na <- tk_cell_fn(NA)(theta)
    expect_equal(nan - na, 1e10, tolerance = 1e-14)
    # An NA cell: the same objective as a case without any occasion, and as the
    # reference sum without a GEV term.
    case <- tk_cell(NA, pars$mu[j], pars$lsig[j], pars$xi_t[j])
    expect_equal(na, tk_ref_nll(case$data, case$parameters), tolerance = 1e-12)
    case$data$Y <- matrix(0, 1, 0)
    case$data$X <- matrix(0, 0, 0)
    expect_equal(na, tk_double(case$data, case$parameters), tolerance = 1e-14)
  }
})

test_that("the double build and the tape give the same term, at the floor and for NaN", {
  x025 <- tk_xi_t_exact(0.25)
  xm025 <- tk_xi_t_exact(-0.25)
  cells <- rbind(
    data.frame(y = c(0.3, -2, 2, NaN), mu = c(0, 1, -1, 0), lsig = c(0, 0.4, -0.3, 0),
               xi_t = c(0.5, 0.5, -0.9, 0.5)),
    data.frame(y = c(tk_y_for_z(tk_z_below_floor, 0.25), tk_y_for_z(tk_z_above_floor, 0.25),
                     tk_y_for_z(tk_z_below_floor, -0.25), tk_y_for_z(tk_z_above_floor, -0.25)),
               mu = 0, lsig = 0, xi_t = c(x025, x025, xm025, xm025)))
  double <- tk_cell_terms(cells, "double")
  tape <- tk_cell_terms(cells, "tape")
  expect_equal(tape, double, tolerance = 1e-13)
  # The floor cells and the NaN cell are -1e10 on both builds.
  expect_equal(tape[c(4, 5, 7)], rep(-1e10, 3), tolerance = 1e-14)
  expect_true(all(tape[c(1:3, 6, 8)] != -1e10))
})

test_that("a tape follows its cell in and out of the support", {
  # Each row: one cell, the parameters at which the tape is recorded (rec_*) and
  # the parameters to which they move (mov_*); the tape is evaluated at rec,
  # mov and rec again.  The first three are recorded inside the support and
  # moved out of it (by the location, the sign of xi, the scale); the last two
  # the reverse.
  moves <- data.frame(
    y      = c(0.5, 6,   -3,     0.5, 6),
    rec_mu = c(0,   0,   0,      10,  0),   mov_mu = c(10,  0,    0, 0,   0),
    rec_ls = c(0,   0,   log(2), 0,   0),   mov_ls = c(0,   0,    0, 0,   0),
    rec_xt = qlogis(0.5 + c(0.2, 0.2, 0.4, 0.2, -0.2)),
    mov_xt = qlogis(0.5 + c(0.2, -0.2, 0.4, 0.2, 0.2)))
  off <- tk_cell_fn(NA)
  for (j in seq_len(nrow(moves))) {
    m <- moves[j, ]
    tape <- tk_cell_fn(m$y, "tape", m$rec_mu, m$rec_ls, m$rec_xt)
    rec <- tk_cell_theta(m$rec_mu, m$rec_ls, m$rec_xt)
    mov <- tk_cell_theta(m$mov_mu, m$mov_ls, m$mov_xt)
    ref <- tk_ref_gev(m$y, c(m$rec_mu, m$mov_mu), exp(c(m$rec_ls, m$mov_ls)),
                      tk_xi(c(m$rec_xt, m$mov_xt)))
    # One side of each move is inside the support, the other outside.
    expect_equal(sort(ref == -1e10), c(FALSE, TRUE))
    terms <- c(-(tape(rec) - off(rec)), -(tape(mov) - off(mov)), -(tape(rec) - off(rec)))
    expect_equal(terms, ref[c(1, 2, 1)], tolerance = 1e-10, label = sprintf("move %d", j))
    # Outside, the cell's term is a constant: the gradient is that of the
    # objective without the cell.
    out <- if (ref[1] == -1e10) rec else mov
    off_tape <- tk_cell_fn(NA, "tape", m$rec_mu, m$rec_ls, m$rec_xt)
    expect_equal(as.vector(tape(out, order = 1)), as.vector(off_tape(out, order = 1)),
                 tolerance = 1e-12, label = sprintf("gradient outside, move %d", j))
  }
})
