# The penalized-complexity prior of a field's (log range, log sd): 1/range is
# exponential with rate lambda_r = -log(ar) r0 and sd exponential with rate
# lambda_s = -log(as) / s0, on the log scale with the log-Jacobians lr and ls.
# With no sites the field densities are 0 and the objective of tk_bare is
#   nll = -P(field 0) - P(field 1) + shape term,
# so with both fields given the same (lr, ls, r0, s0) it is -2 P + shape term,
# and the objective takes minus the prior.

pc_case <- function(lr = 0, ls = 0, r0 = 1, ar = 0.5, s0 = 1, as = 0.5) {
  tk_bare(log_range = c(lr, lr), log_sd = c(ls, ls), pc_r0 = c(r0, r0), pc_s0 = c(s0, s0),
          pc_ar = ar, pc_as = as)
}
shape <- function(case) tk_ref_terms(case)[["shape"]]
# the prior as the objective carries it, one field's worth
pc_of <- function(case, build = "double") -(tk_value(case, build) - shape(case)) / 2

test_that("the prior takes its hand-computed values and matches the exponential densities in R", {
  set.seed(7)
  # exact: the closed form; about: the same worked by hand to 3 figures
  cases <- list(
    list(lr = 0, ls = 0, r0 = 1, ar = 0.5, s0 = 1, as = 0.5,
         exact = 2 * (log(log(2)) - log(2)), about = -2.12),
    list(lr = 1, ls = -1, r0 = 10, ar = 0.1, s0 = 2, as = 0.01,
         # range term log(lambda_r) - 2 lr - lambda_r e^-lr + lr, sd term log(lambda_s) - lambda_s e^ls + ls
         exact = (log(10 * log(10)) - 2 - 10 * log(10) / exp(1) + 1) +
           (log(log(100) / 2) - log(100) / 2 * exp(-1) - 1),
         about = -7.35))
  for (i in 1:4)
    cases[[length(cases) + 1]] <- list(lr = rnorm(1), ls = rnorm(1), r0 = runif(1, 0.01, 2),
                                       ar = runif(1), s0 = runif(1, 0.1, 3), as = runif(1))
  for (cs in cases) {
    case <- do.call(pc_case, cs[c("lr", "ls", "r0", "ar", "s0", "as")])
    ref <- tk_ref_pc(cs$lr, cs$ls, cs$r0, cs$ar, cs$s0, cs$as)
    info <- paste(unlist(cs), collapse = " ")
    expect_equal(pc_of(case), ref, tolerance = 1e-12, info = info)
    expect_equal(pc_of(case, "tape"), ref, tolerance = 1e-12, info = info)
    if (!is.null(cs$exact)) {
      expect_equal(ref, cs$exact, tolerance = 1e-12)
      expect_equal(pc_of(case), cs$about, tolerance = 0.005)
    }
  }
})

test_that("the second hand-computed value splits into its range and sd terms", {
  # field 0 carries the arguments under test, field 1 the reference arguments
  # (lr = ls = 0, r0 = s0 = 1) whose prior P00 the all-reference case gives;
  # ar = 0.1 and as = 0.01 are shared by both fields
  base <- pc_case(ar = 0.1, as = 0.01)
  p00 <- pc_of(base)
  prior0 <- function(lr, ls, r0, s0) {
    case <- base
    case$parameters$log_range[1] <- lr; case$parameters$log_sd[1] <- ls
    case$data$pc_r0[1] <- r0; case$data$pc_s0[1] <- s0
    -(tk_value(case) - shape(case)) - p00
  }
  range_term <- function(lr, r0) { l <- -log(0.1) * r0; log(l) - 2 * lr - l / exp(lr) + lr }
  sd_term <- function(ls, s0) { l <- -log(0.01) / s0; log(l) - l * exp(ls) + ls }
  expect_equal(p00, range_term(0, 1) + sd_term(0, 1), tolerance = 1e-12)
  # the hand-computed case with one of its two terms replaced by the reference term
  expect_equal(prior0(1, 0, 10, 1) - sd_term(0, 1), range_term(1, 10), tolerance = 1e-12)
  expect_equal(prior0(0, -1, 1, 2) - range_term(0, 1), sd_term(-1, 2), tolerance = 1e-12)
  expect_equal(range_term(1, 10), -6.33, tolerance = 0.005 / 6.33)
  expect_equal(sd_term(-1, 2), -1.01, tolerance = 0.005)
  expect_equal(prior0(1, -1, 10, 2), range_term(1, 10) + sd_term(-1, 2), tolerance = 1e-12)
})

test_that("thresholds and probabilities outside their domains give an infinite or NaN objective", {
  # nll: what the objective, which takes minus the prior, becomes.  A rate of 0
  # (ar or as 1, r0 0) makes its log -Inf; s0 = 0 makes lambda_s Inf and the sd
  # term Inf - Inf; a probability at or below 0 or above 1, or a negative
  # threshold, reaches a log of a negative number or Inf - Inf.  (R's dexp is no
  # reference here: at ar = 1 its rate is -log(1) = -0, which dexp refuses.)
  cases <- read.table(header = TRUE, text = "
     what                 lr    ls    r0    ar    s0    as   nll
     range_prob_one        0     0     1     1     1   0.5   Inf
     sd_prob_one           0     0     1   0.5     1     1   Inf
     range_threshold_zero  0     0     0   0.5     1   0.5   Inf
     sd_threshold_zero     0     0     1   0.5     0   0.5   NaN
     range_prob_zero       0     0     1     0     1   0.5   NaN
     range_prob_negative   0     0     1  -0.5     1   0.5   NaN
     range_prob_above_one  0     0     1   1.5     1   0.5   NaN
     sd_prob_zero          0     0     1   0.5     1     0   NaN
     sd_prob_negative      0     0     1   0.5     1  -0.5   NaN
     sd_prob_above_one     0     0     1   0.5     1   1.5   NaN
     range_threshold_neg   0     0    -1   0.5     1   0.5   NaN
     sd_threshold_neg      0     0     1   0.5    -1   0.5   NaN")
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    a <- as.numeric(cs[c("lr", "ls", "r0", "ar", "s0", "as")])
    case <- pc_case(a[1], a[2], a[3], a[4], a[5], a[6])
    for (build in c("double", "tape")) {
      nll <- tk_value(case, build)
      if (is.nan(cs$nll)) expect_true(is.nan(nll), info = paste(cs$what, build))
      else expect_identical(nll, Inf, info = paste(cs$what, build))
    }
  }
})

test_that("a range or sd that overflows or underflows follows double arithmetic", {
  # range = exp(lr) is formed first, so the prior is not the exact density in lr:
  # exp(800) = Inf makes -2 log(range) = -Inf; exp(-800) = 0 makes -2 log(range)
  # = +Inf and -lambda_r / range = -Inf.  sd = exp(800) gives -lambda_s sd = -Inf;
  # sd = exp(-800) = 0 leaves the finite log(lambda_s) + ls.
  expect_identical(tk_value(pc_case(lr = 800)), Inf)
  expect_true(is.nan(tk_value(pc_case(lr = -800))))
  expect_identical(tk_value(pc_case(ls = 800)), Inf)
  tiny <- pc_case(ls = -800)
  lambda <- log(2)
  expect_equal(pc_of(tiny), (log(lambda) - lambda) + (log(lambda) - 800), tolerance = 1e-12)
  expect_equal(pc_of(tiny), tk_ref_pc(0, -800, 1, 0.5, 1, 0.5), tolerance = 1e-12)
})
