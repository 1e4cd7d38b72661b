# The 23 reads of the objective at the .Call level (getParameterOrder,
# Make/EvalDoubleFunObject, MakeADFunObject called directly), where no R-side
# conversion of MakeADFun can hide what the module does with its inputs.

reading_order <- c("beta", "alpha", "gamma", "delta", "xi_t", "log_range", "log_sd",
                   "w0", "W", "v0")

tk_par <- function(data, parameters) {
  attr(TMB:::MakeADFunObject(data, parameters, tk_report_env(data), DLL = "Tarnik")$ptr,
       "par")
}

# Split theta into the objects of a skeleton list, in the skeleton's order,
# each taking as many values as its skeleton element has.
tk_split <- function(theta, skeleton) {
  ends <- cumsum(lengths(skeleton))
  stopifnot(length(theta) == ends[length(ends)])
  out <- Map(function(s, e) {
    v <- unname(theta[seq_len(length(s)) + e - length(s)])
    if (is.matrix(s)) matrix(v, nrow(s), ncol(s)) else v
  }, skeleton, ends)
  names(out) <- names(skeleton)
  out
}

read_error <- function(key) {
  sprintf("Error when reading the variable: '%s'. Please check data and parameters.", key)
}
storage_note <- function(key) {
  sprintf("NOTE: 'storage.mode(%s)' must be 'double' when attribute 'check.passed' is set for 'data'.",
          key)
}
null_warning <- "Expected object. Got NULL."
length_warning <- function(n) sprintf("Expected scalar. Got length=%d", n)

test_that("getParameterOrder gives the parameter names in reading order", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 1)
  expect_identical(tk_order(case$data, case$parameters), reading_order)
  # The list's own order does not change the reading order.
  expect_identical(tk_order(case$data, rev(case$parameters)), reading_order)
})

test_that("the starting vector is named by the reads, one name per position", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 2)
  par <- tk_par(case$data, case$parameters)
  expect_identical(names(par), rep(reading_order, lengths(case$parameters)))
  expect_equal(unname(par), unname(unlist(case$parameters)))
})

test_that("each object takes the values at its reading position, whatever the list order", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 1)
  shuffled <- case$parameters[c(10, 1:9)]  # v0 first
  theta <- unlist(shuffled)
  # beta takes the first values of theta (those of v0 in the list), and so on.
  read_as <- tk_split(theta, case$parameters)
  expect_equal(tk_double(case$data, shuffled, theta), tk_ref_nll(case$data, read_as),
               tolerance = 1e-10)
  expect_false(isTRUE(all.equal(tk_double(case$data, shuffled, theta),
                                tk_ref_nll(case$data, case$parameters))))
})

test_that("pc_r0, pc_s0 and xi_ab in the parameter list lead the order and take theta's values", {
  base <- tk_case(n_site = 3, n_occasion = 2, n_cov = 1)
  movable <- c("pc_r0", "pc_s0", "xi_ab")
  moved_sets <- list("pc_r0", "pc_s0", "xi_ab", c("pc_r0", "xi_ab"), movable)
  for (moved in moved_sets) {
    label <- paste(moved, collapse = "+")
    values <- list(pc_r0 = c(0.3, 0.2, 0.4), pc_s0 = c(2, 0.5, 1.5), xi_ab = c(4, 6))[moved]
    parameters <- c(values, base$parameters)
    # The data list's copies are ignored: different values, integer storage
    # (which the data reader refuses) or absent altogether.
    copies <- list(different = function(d) { d[moved] <- lapply(d[moved], function(x) x * 7); d },
                   integer = function(d) { d[moved] <- lapply(d[moved], as.integer); d },
                   absent = function(d) { d[moved] <- NULL; d })
    for (copy in names(copies)) {
      data <- copies[[copy]](base$data)
      expect_identical(tk_order(data, parameters), c(moved, reading_order),
                       label = paste(label, copy))
      expect_equal(tk_double(data, parameters), tk_ref_nll(data, parameters),
                   tolerance = 1e-10, label = paste(label, copy))
    }
    # The values come from the parameter vector at their reading positions.
    theta <- unlist(parameters)
    lead <- seq_len(sum(lengths(values)))
    theta[lead] <- theta[lead] * 1.5
    expect_equal(tk_double(base$data, parameters, theta),
                 tk_ref_nll(base$data, tk_split(theta, parameters)), tolerance = 1e-10,
                 label = paste(label, "moved theta"))
    expect_false(isTRUE(all.equal(tk_double(base$data, parameters, theta),
                                  tk_double(base$data, parameters))))
    expect_identical(names(tk_par(base$data, parameters)),
                     rep(c(moved, reading_order), lengths(parameters)))
  }
})

test_that("a map shares, fixes and skips positions as its codes say", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 2)
  shape <- c(-0.7, -1.9, -0.4, -0.2)  # log_sd in full; element 1 keeps -1.9
  parameters <- case$parameters
  parameters$log_sd <- structure(c(-0.5, -1.1), shape = shape, map = c(0L, -1L, 0L, 1L),
                                 nlevels = 2L)
  set.seed(3)
  theta <- unlist(parameters) + rnorm(length(unlist(parameters)), 0, 0.05)
  levels_of <- parameters
  levels_of$log_sd <- c(0, 0)  # two positions
  read <- tk_split(theta, levels_of)
  read$log_sd <- c(read$log_sd[1], shape[2], read$log_sd[1], read$log_sd[2])
  expect_equal(tk_double(case$data, parameters, theta), tk_ref_nll(case$data, read),
               tolerance = 1e-10)
  # Negative control: the unmapped reading of the same theta is another value.
  plain <- tk_split(theta, levels_of)
  plain$log_sd <- shape
  expect_false(isTRUE(all.equal(tk_ref_nll(case$data, read), tk_ref_nll(case$data, plain))))
  # Two positions named log_sd; w0 starts right after them; one name in the order.
  expect_identical(names(tk_par(case$data, parameters)),
                   rep(reading_order, c(2, 2, 2, 2, 1, 4, 2, 3, 6, 3)))
  expect_identical(tk_order(case$data, parameters), reading_order)
})

test_that("a length-0 parameter object takes no position but keeps its name", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 0)
  expect_identical(lengths(case$parameters[c("gamma", "delta", "W")]),
                   c(gamma = 0L, delta = 0L, W = 0L))
  expect_identical(tk_order(case$data, case$parameters), reading_order)
  expect_identical(names(tk_par(case$data, case$parameters)),
                   rep(c("beta", "alpha", "xi_t", "log_range", "log_sd", "w0", "v0"),
                       c(2, 2, 1, 2, 2, 3, 3)))
  expect_equal(tk_double(case$data, case$parameters),
               tk_ref_nll(case$data, case$parameters), tolerance = 1e-10)
})

test_that("of two list elements with the same name the first is read", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 1)
  # Data: a second sd_mu, valid or not, is never looked at.
  for (second in list(1, c(1L, 2L))) {
    data <- c(case$data, list(sd_mu = second))
    expect_equal(tk_double(data, case$parameters), tk_ref_nll(case$data, case$parameters),
                 tolerance = 1e-10)
  }
  other <- case$data
  other$sd_mu <- 1
  expect_false(isTRUE(all.equal(tk_ref_nll(case$data, case$parameters),
                                tk_ref_nll(other, case$parameters))))
  # Parameters: a second xi_t of length 2 would fail the scalar test if read.
  # Its values only lengthen theta beyond the reads.
  parameters <- c(case$parameters, list(xi_t = c(1, 2)))
  expect_equal(tk_double(case$data, parameters), tk_ref_nll(case$data, case$parameters),
               tolerance = 1e-10)
  expect_identical(tk_order(case$data, parameters), reading_order)
})

test_that("a failed read gives its warnings in order, then the read error", {
  case <- tk_case(n_site = 3, n_occasion = 2, n_cov = 1)
  # Each makes a function of (data, parameters) that returns the changed pair.
  set_data <- function(key, value) {
    force(key); force(value)
    function(d, p) { d[key] <- list(value); list(d, p) }
  }
  drop_data <- function(key) { force(key); function(d, p) { d[[key]] <- NULL; list(d, p) } }
  set_par <- function(key, value) {
    force(key); force(value)
    function(d, p) { p[key] <- list(value); list(d, p) }
  }
  drop_par <- function(key) { force(key); function(d, p) { p[[key]] <- NULL; list(d, p) } }
  integer_data <- function(key) {
    force(key)
    function(d, p) { storage.mode(d[[key]]) <- "integer"; list(d, p) }
  }
  failures <- list(
    # missing items: in neither list
    list("pc_r0 missing", function(d, p) list(d[names(d) != "pc_r0"], p),
         null_warning, "pc_r0"),
    list("D missing", drop_data("D"), null_warning, "D"),
    list("beta missing", drop_par("beta"), null_warning, "beta"),
    list("W missing", drop_par("W"), null_warning, "W"),
    # a missing scalar is also of length 0
    list("xi_t missing", drop_par("xi_t"), c(length_warning(0), null_warning), "xi_t"),
    list("sd_lsig missing", drop_data("sd_lsig"), c(length_warning(0), null_warning), "sd_lsig"),
    # scalars of the wrong length
    list("sd_mu of length 2", set_data("sd_mu", c(10, 10)), length_warning(2), "sd_mu"),
    list("use_svc of length 2", set_data("use_svc", c(1, 1)), length_warning(2), "use_svc"),
    list("pc_ar of length 0", set_data("pc_ar", numeric(0)), length_warning(0), "pc_ar"),
    list("xi_t of length 2", set_par("xi_t", c(0.4, 0.4)), length_warning(2), "xi_t"),
    # a plain vector under a matrix key: no warning
    list("W a plain vector", set_par("W", as.vector(case$parameters$W)), character(0), "W"),
    list("Y a plain vector", set_data("Y", as.vector(case$data$Y)), character(0), "Y"))
  # integer storage of every scalar and vector read from the data list
  # and of every data matrix: refused with the same NOTE, not converted from
  # the wrong storage; logical storage is numeric to R and gets the NOTE too
  for (key in c("use_svc", "pc_r0", "pc_s0", "pc_ar", "pc_as", "xi_ab", "sd_mu", "sd_lsig",
                "Y", "D", "Zmu", "Zsig", "X"))
    failures <- c(failures, list(list(paste(key, "integer"), integer_data(key),
                                      storage_note(key), key)))
  failures <- c(failures, list(
    list("use_svc logical", set_data("use_svc", TRUE), storage_note("use_svc"), "use_svc"),
    list("sd_mu a string", set_data("sd_mu", "10"), character(0), "sd_mu")))
  # MakeDoubleFunObject only builds the object; its first run is the evaluation.
  entries <- list(
    EvalDoubleFunObject = tk_double,
    getParameterOrder = tk_order,
    MakeADFunObject = function(d, p)
      TMB:::MakeADFunObject(d, p, tk_report_env(d), DLL = "Tarnik"))
  for (f in failures) {
    inputs <- f[[2]](case$data, case$parameters)
    for (entry in names(entries)) {
      got <- tk_conditions(entries[[entry]](inputs[[1]], inputs[[2]]))
      expect_identical(got, list(warnings = f[[3]], error = read_error(f[[4]])),
                       label = paste(f[[1]], "through", entry))
    }
  }
})

test_that("use_svc is truncated toward zero, and only 1 switches the W fields on", {
  case <- tk_case(n_site = 4, n_occasion = 3, n_cov = 2)
  value <- function(u, build = tk_double) {
    data <- case$data
    data$use_svc <- u
    build(data, case$parameters)
  }
  on <- value(1)
  off <- value(0)
  # Negative control: the W fields make a difference.
  expect_gt(abs(on - off), 1e-3)
  for (u in c(1.7, 1.999, 0.99, -0.5, -0.99, 2, -1)) {
    data <- case$data
    data$use_svc <- u
    expect_equal(value(u), tk_ref_nll(data, case$parameters), tolerance = 1e-10,
                 label = paste("use_svc", u))
    expect_equal(value(u), if (trunc(u) == 1) on else off, tolerance = 1e-12,
                 label = paste("use_svc", u))
  }
  # Not a number, or outside the range of int: off.
  for (u in c(NaN, Inf, -Inf, 3e9, -3e9))
    expect_equal(value(u), off, tolerance = 1e-12, label = paste("use_svc", u))
  # The tape holds the same switch.
  tape <- function(d, p) tk_tape(d, p)()
  expect_equal(value(1.7, tape), on, tolerance = 1e-10)
  expect_equal(value(0.99, tape), off, tolerance = 1e-10)
})
