# The whole objective against the independent R computation tk_ref_nll (R's own
# densities: evd::dgev, mvtnorm::dmvnorm, dnorm, dbeta), on the double build and
# an order-0 sweep of the tape.

# The case restricted to its first n_site sites (0 allowed).
keep_sites <- function(case, n_site) {
  s <- seq_len(n_site)
  case$data$Y <- case$data$Y[s, , drop = FALSE]
  case$data$D <- case$data$D[s, s, drop = FALSE]
  case$data$Zmu <- case$data$Zmu[s, , drop = FALSE]
  case$data$Zsig <- case$data$Zsig[s, , drop = FALSE]
  p <- case$parameters
  p$w0 <- p$w0[s]; p$v0 <- p$v0[s]; p$W <- p$W[s, , drop = FALSE]
  case$parameters <- p
  case
}

# pc_r0, pc_s0 and xi_ab moved to the front of the parameter list with new
# values; the data copies are spoiled, so that reading them would show.
move_to_parameters <- function(case, keys = c("pc_r0", "pc_s0", "xi_ab")) {
  values <- list(pc_r0 = case$data$pc_r0 * 1.7, pc_s0 = case$data$pc_s0 * 0.6,
                 xi_ab = c(3.5, 1.2))
  for (k in keys) case$data[[k]] <- -case$data[[k]]
  case$parameters <- c(values[keys], case$parameters)
  case
}

make_case <- function(def) {
  args <- def[intersect(names(def), names(formals(tk_case)))]
  case <- suppressWarnings(do.call(tk_case, args))  # evd::rgev warns on no cells
  if (!is.null(def$sites)) case <- keep_sites(case, def$sites)
  if (!is.null(def$move)) case <- move_to_parameters(case, def$move)
  case
}

cases <- list(
  svc1_cov2      = list(use_svc = 1, n_cov = 2, seed = 1),
  svc0_cov2      = list(use_svc = 0, n_cov = 2, seed = 2),
  svc2_cov2      = list(use_svc = 2, n_cov = 2, seed = 3),
  svc1.7_cov2    = list(use_svc = 1.7, n_cov = 2, seed = 4),   # truncated to 1
  svc0.99_cov1   = list(use_svc = 0.99, n_cov = 1, seed = 5),  # truncated to 0
  svc_neg1_cov3  = list(use_svc = -1, n_cov = 3, seed = 6),
  svc1_cov0      = list(use_svc = 1, n_cov = 0, seed = 7),
  svc0_cov0      = list(use_svc = 0, n_cov = 0, seed = 8),
  svc1_cov1      = list(use_svc = 1, n_cov = 1, seed = 9),
  svc1_cov3      = list(use_svc = 1, n_cov = 3, seed = 10, n_site = 8, n_occasion = 7),
  na_cells       = list(use_svc = 1, n_cov = 2, seed = 11, na = 0.3),
  xi_zero        = list(use_svc = 1, n_cov = 1, seed = 12, xi_t = 0),
  xi_negative    = list(use_svc = 1, n_cov = 2, seed = 13, xi_t = -1.2),
  moved_all      = list(use_svc = 1, n_cov = 2, seed = 14, move = c("pc_r0", "pc_s0", "xi_ab")),
  moved_xi_ab    = list(use_svc = 0, n_cov = 1, seed = 15, move = "xi_ab"),
  moved_pc_s0    = list(use_svc = 1, n_cov = 3, seed = 16, move = "pc_s0"),
  one_site       = list(use_svc = 1, n_cov = 2, seed = 17, sites = 1))
# cases with NaN cells, each of which adds 1e10
nan_cases <- list(
  nan_cells      = list(use_svc = 1, n_cov = 2, seed = 21, nan = 2),
  nan_and_na     = list(use_svc = 0, n_cov = 1, seed = 22, na = 0.2, nan = 1))
# cases with no observed cell at all
empty_cases <- list(
  all_na         = list(use_svc = 1, n_cov = 2, seed = 31, na = 1),
  all_na_svc0    = list(use_svc = 0, n_cov = 3, seed = 32, na = 1),
  no_occasions   = list(use_svc = 1, n_cov = 2, seed = 33, n_occasion = 0),
  no_sites       = list(use_svc = 1, n_cov = 2, seed = 34, sites = 0),
  no_sites_moved = list(use_svc = 0, n_cov = 1, seed = 35, sites = 0, move = c("pc_r0", "xi_ab")))

check_cases <- function(cases, abs_tol = NULL) {
  for (nm in names(cases)) {
    case <- make_case(cases[[nm]])
    ref <- suppressWarnings(tk_ref_nll(case$data, case$parameters))
    tol <- if (is.null(abs_tol)) 1e-9 * (1 + abs(ref)) else abs_tol
    dbl <- tk_double(case$data, case$parameters)
    tape <- tk_tape(case$data, case$parameters)()
    expect_true(is.finite(dbl), info = nm)
    expect_lte(abs(dbl - ref), tol, label = paste(nm, "double - reference"))
    expect_lte(abs(tape - dbl), tol, label = paste(nm, "tape - double"))
  }
}

test_that("the objective matches the reference on a table of random cases", {
  check_cases(cases)
})

test_that("NaN cells add 1e10 each, and the rest still matches the reference", {
  # at 1e10 the objective keeps about 1e-6 absolute: 1e-3 still shows any real term
  check_cases(nan_cases, abs_tol = 1e-3)
  case <- make_case(nan_cases$nan_cells)
  penalised <- tk_double(case$data, case$parameters)
  case$data$Y[is.nan(case$data$Y)] <- NA
  expect_equal(penalised - tk_double(case$data, case$parameters), 2e10, tolerance = 1e-12)
})

test_that("with no observed cell the objective matches the reference", {
  check_cases(empty_cases)
})

test_that("with no observed cell the objective is the fields and priors alone", {
  # independent of the cell reference: an all-NA Y, no occasions and the same
  # case with its cells dropped give the same value
  case <- make_case(list(use_svc = 1, n_cov = 2, seed = 41))
  all_na <- case; all_na$data$Y[] <- NA
  no_occ <- case
  no_occ$data$Y <- case$data$Y[, 0, drop = FALSE]
  no_occ$data$X <- case$data$X[0, , drop = FALSE]
  v <- tk_double(all_na$data, all_na$parameters)
  expect_equal(tk_double(no_occ$data, no_occ$parameters), v, tolerance = 1e-12)
  expect_equal(tk_tape(all_na$data, all_na$parameters)(), v, tolerance = 1e-12)
  # one observed cell brings back exactly its GEV term
  one <- all_na; one$data$Y[2, 3] <- case$data$Y[2, 3]
  pr <- tk_predictors(case$data, case$parameters)
  expect_equal(tk_double(one$data, one$parameters) - v,
               -evd::dgev(case$data$Y[2, 3], pr$mu[2, 3], pr$sigma[2, 3], pr$xi, log = TRUE),
               tolerance = 1e-9)
})

test_that("with use_svc 0 the per-field entries of the W fields are not read", {
  base <- make_case(list(use_svc = 0, n_cov = 2, seed = 51))
  n_cov <- 2
  w_fields <- 1 + seq_len(n_cov)  # entries 1 .. n_cov, 1-based
  spoil <- function(case, key) {
    if (key %in% names(case$parameters))
      case$parameters[[key]][w_fields] <- case$parameters[[key]][w_fields] + 0.8
    else case$data[[key]][w_fields] <- case$data[[key]][w_fields] * 3
    case
  }
  for (svc in c(0, 2, 1)) {
    case <- base; case$data$use_svc <- svc
    v <- tk_double(case$data, case$parameters)
    tape <- tk_tape(case$data, case$parameters)
    for (key in c("log_range", "log_sd", "pc_r0", "pc_s0")) {
      changed <- spoil(case, key)
      got <- tk_double(changed$data, changed$parameters)
      if (svc == 1) {
        # negative control: with the W fields in, the entries count
        expect_false(isTRUE(all.equal(got, v)), info = key)
        expect_equal(got, tk_ref_nll(changed$data, changed$parameters), tolerance = 1e-9)
      } else {
        expect_identical(got, v, info = paste(key, svc))
        if (key %in% c("log_range", "log_sd"))
          expect_identical(tape(unlist(changed$parameters)), tape(), info = paste(key, svc))
      }
    }
  }
})
