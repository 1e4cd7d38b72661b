# The benchmark of the Tarnik module (make bench; not run by CI).
#   make bench                                  the module in build/
#   make bench BUILD=/tmp/b-o3 OPT=-O3          another build; its CSV goes there
# For n_site 25, 50, 100, 200 (40 occasions, two occasion covariates, use_svc 1)
# it times, at the starting values of the example fit, the objective on the
# tape, the double build, the gradient and one Laplace objective plus gradient,
# next to the floor: the same dense work done directly in R (one Cholesky
# factorisation and one inverse from it per field, four fields), timed in the
# same rounds.  Then the full example fit at 60 and 120 sites, and a plain-R
# objective (R's chol, evd::dgev) with a numDeriv gradient at 25 and 50 sites.
# Every figure is the median of several rounds in this one process.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  here <- if (length(file) && nzchar(file[1])) dirname(file[1]) else "tools"
  source(file.path(here, "fit-lib.R"), local = globalenv())
})
options(width = 200)
so <- tarnik_load()
csv_file <- Sys.getenv("BENCH_CSV", file.path(dirname(so), "bench.csv"))
sizes <- c(25, 50, 100, 200)
fit_sizes <- c(60, 120)
plain_sizes <- c(25, 50)
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "7"))
min_batch <- 0.2   # seconds: a timed batch repeats its call until it lasts this long

now <- function() proc.time()[["elapsed"]]

# Seconds per call of f, from one batch of `reps` calls.
time_batch <- function(f, reps) {
  t0 <- now()
  for (r in seq_len(reps)) f()
  (now() - t0) / reps
}

# Repetitions that make one batch last about min_batch seconds.
calibrate <- function(f) {
  reps <- 1
  repeat {
    t <- time_batch(f, reps) * reps
    if (t >= min_batch || reps >= 1e5) return(reps)
    reps <- min(1e5, ceiling(reps * max(2, 1.2 * min_batch / max(t, 1e-4))))
  }
}

# Median seconds per call of each function in the list: `rounds` rounds, each
# timing one batch of every function in turn, so that all of them see the same
# state of the machine.
time_rounds <- function(fs, rounds) {
  reps <- vapply(fs, calibrate, 1)
  t <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds))
    for (k in seq_along(fs)) t[r, k] <- time_batch(fs[[k]], reps[[k]])
  apply(t, 2, median)
}


# ---- the plain-R objective: R's chol, evd::dgev, dnorm, dbeta ---------------------
# GEV log density with the model's rules: -1e10 where z = 1 + xi (y - mu) / sigma is
# at most 1e-8 or NaN; evd::dgev gives the Gumbel density at xi = 0.
plain_nll <- function(theta, data, skeleton) {
  p <- relist(theta, skeleton)
  n_site <- nrow(data$Y); n_cov <- ncol(data$X)
  field <- function(w, k) {
    S <- exp(2 * p$log_sd[k]) * exp(-data$D / exp(p$log_range[k])) + diag(1e-6, n_site)
    L <- chol(S)
    u <- backsolve(L, w, transpose = TRUE)
    sum(log(diag(L))) + 0.5 * sum(u^2) + n_site * log(sqrt(2 * pi))
  }
  pc <- function(k) {
    lr <- p$log_range[k]; ls <- p$log_sd[k]
    lambda_r <- -log(data$pc_ar) * data$pc_r0[k]
    lambda_s <- -log(data$pc_as) / data$pc_s0[k]
    (log(lambda_r) - 2 * lr - lambda_r / exp(lr) + lr) + (log(lambda_s) - lambda_s * exp(ls) + ls)
  }
  fields <- c(list(p$w0), lapply(seq_len(n_cov), function(k) p$W[, k]), list(p$v0))
  nll <- 0
  for (k in seq_along(fields)) nll <- nll + field(fields[[k]], k) - pc(k)
  nll <- nll - sum(dnorm(c(p$beta, p$gamma), 0, data$sd_mu, log = TRUE)) -
    sum(dnorm(c(p$alpha, p$delta), 0, data$sd_lsig, log = TRUE))
  u <- plogis(p$xi_t)
  nll <- nll - (dbeta(u, data$xi_ab[1], data$xi_ab[2], log = TRUE) + log(u) + log(1 - u))
  xi <- u - 0.5
  mu <- as.vector(data$Zmu %*% p$beta) + p$w0 +
    (matrix(p$gamma, n_site, n_cov, byrow = TRUE) + p$W) %*% t(data$X)
  sigma <- exp(outer(as.vector(data$Zsig %*% p$alpha) + p$v0, as.vector(data$X %*% p$delta), "+"))
  obs <- !is.na(data$Y)
  y <- data$Y[obs]; mu <- mu[obs]; sigma <- sigma[obs]
  z <- 1 + xi * (y - mu) / sigma
  ok <- !is.na(z) & z > 1e-8
  lp <- rep(-1e10, length(y))
  lp[ok] <- evd::dgev(y[ok], mu[ok], sigma[ok], xi, log = TRUE)
  nll - sum(lp)
}

# ---- one size -------------------------------------------------------------------
bench_size <- function(n_site) {
  sim <- tarnik_simulate(n_site = n_site, n_occasion = 40, n_cov = 2, use_svc = 1,
                         na = 0.05, seed = 1)
  data <- sim$data
  start <- tarnik_start(data)
  theta <- unlist(start)
  n_cov <- ncol(data$X)
  n_field <- n_cov + 2

  adf <- TMB:::MakeADFunObject(data, start, tarnik_report_env(data), DLL = "Tarnik")
  info <- .Call("InfoADFunObject", adf$ptr, PACKAGE = "Tarnik")
  # the double object reads data, parameters and report environment each time
  # it runs, and does not protect them: they stay referenced here
  env_dbl <- tarnik_report_env(data)
  dbl <- TMB:::MakeDoubleFunObject(data, start, env_dbl, DLL = "Tarnik")
  lap <- tarnik_obj(data, start)
  par0 <- lap$env$par

  # the floor's matrices: each field's covariance at the starting values
  S <- lapply(seq_len(n_field), function(k)
    exp(2 * start$log_sd[k]) * exp(-data$D / exp(start$log_range[k])) + diag(1e-6, n_site))

  fs <- list(
    objective = function() TMB:::EvalADFunObject(adf, theta, order = 0),
    double = function() { force(env_dbl); TMB:::EvalDoubleFunObject(dbl, theta) },
    gradient = function() TMB:::EvalADFunObject(adf, theta, order = 1),
    laplace = function() {
      lap$env$last.par.best <- par0         # the inner problem starts afresh
      lap$fn(lap$par)
      lap$gr(lap$par)
    },
    floor = function() for (k in seq_len(n_field)) chol2inv(chol(S[[k]])))
  if (n_site %in% plain_sizes) fs$plain <- function() plain_nll(theta, data, start)
  t <- time_rounds(fs, rounds)

  row <- data.frame(n_site = n_site, n_par = length(theta), tape_ops = info$size_op,
                    tape_vars = info$size_var,
                    objective_ms = 1e3 * t[["objective"]], double_ms = 1e3 * t[["double"]],
                    gradient_ms = 1e3 * t[["gradient"]], laplace_ms = 1e3 * t[["laplace"]],
                    floor_ms = 1e3 * t[["floor"]])

  if (n_site %in% plain_sizes) {
    v_mod <- TMB:::EvalADFunObject(adf, theta, order = 0)
    v_r <- plain_nll(theta, data, start)
    g_mod <- as.vector(TMB:::EvalADFunObject(adf, theta, order = 1))
    tg <- numeric(3)
    for (r in seq_along(tg)) {
      t0 <- now()
      g_r <- numDeriv::grad(plain_nll, theta, data = data, skeleton = start)
      tg[r] <- now() - t0
    }
    row$plain_objective_ms <- 1e3 * t[["plain"]]
    row$plain_gradient_ms <- 1e3 * median(tg)
    row$plain_value_reldiff <- abs(v_r - v_mod) / abs(v_mod)
    row$plain_gradient_maxdiff <- max(abs(g_r - g_mod))
  }
  row
}

bench_fit <- function(n_site) {
  sim <- tarnik_simulate(n_site = n_site, n_occasion = 40, n_cov = 2, use_svc = 1,
                         na = 0.05, seed = 1)
  fit <- tarnik_fit(sim)
  data.frame(n_site = n_site, fit_s = fit$time, fit_nlminb_s = fit$time_opt,
             fit_iterations = fit$iterations, fit_converged = fit$converged)
}

cat(sprintf("Tarnik benchmark: %s, %d rounds per figure (median), batches of >= %.1f s\n",
            normalizePath(so), rounds, min_batch))
cat(sprintf("R %s, TMB %s, BLAS %s\n", getRversion(), packageVersion("TMB"),
            basename(extSoftVersion()[["BLAS"]])))
# Other work on the machine moves the figures; the load average tells how much.
if (file.exists("/proc/loadavg"))
  cat(sprintf("load average at the start: %s\n", paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat("\n")

# Rows of different columns, stacked with NA where a row has no value.
stack_rows <- function(rows) {
  cols <- unique(unlist(lapply(rows, names)))
  do.call(rbind, lapply(rows, function(r) {
    r[setdiff(cols, names(r))] <- NA
    r[cols]
  }))
}

tab <- stack_rows(lapply(sizes, function(n) {
  cat(sprintf("n_site %d ...\n", n))
  bench_size(n)
}))
fits <- do.call(rbind, lapply(fit_sizes, function(n) {
  cat(sprintf("full fit at %d sites ...\n", n))
  bench_fit(n)
}))

# ---- ratios ----------------------------------------------------------------------
tab$objective_floor <- tab$objective_ms / tab$floor_ms
tab$double_floor <- tab$double_ms / tab$floor_ms
tab$gradient_objective <- tab$gradient_ms / tab$objective_ms
tab$plain_speedup_objective <- tab$plain_objective_ms / tab$objective_ms
tab$plain_speedup_gradient <- tab$plain_gradient_ms / tab$gradient_ms
slope <- function(y, n = tab$n_site) {
  i <- order(n, decreasing = TRUE)[1:2]
  log(y[i[1]] / y[i[2]]) / log(n[i[1]] / n[i[2]])
}
growth <- c(gradient = slope(tab$gradient_ms), objective = slope(tab$objective_ms),
            floor = slope(tab$floor_ms), laplace = slope(tab$laplace_ms))

# ---- print -----------------------------------------------------------------------
show <- function(df, digits = 3) {
  out <- df
  for (k in names(out)) if (is.double(out[[k]]))
    out[[k]] <- ifelse(is.na(out[[k]]), "",
                       ifelse(abs(out[[k]]) < 1e-3 & out[[k]] != 0,
                              formatC(out[[k]], digits = 2, format = "e"),
                              formatC(out[[k]], digits = digits, format = "fg")))
  print(out, row.names = FALSE, right = TRUE)
}
cat("\nTimes in milliseconds per call, at the starting values (median of the rounds):\n")
show(tab[c("n_site", "n_par", "tape_ops", "tape_vars", "objective_ms", "double_ms",
           "gradient_ms", "laplace_ms", "floor_ms")])
cat("\nRatios: objective / floor, double / floor, gradient / objective:\n")
show(tab[c("n_site", "objective_floor", "double_floor", "gradient_objective")])
cat(sprintf("\nGrowth exponent in n_site (log-log slope, %d to %d sites): gradient %.2f, objective %.2f, floor %.2f, Laplace %.2f\n",
            sort(tab$n_site, decreasing = TRUE)[2], max(tab$n_site), growth[["gradient"]],
            growth[["objective"]], growth[["floor"]], growth[["laplace"]]))
pl <- tab[!is.na(tab$plain_objective_ms), ]
cat("\nPlain R (chol, evd::dgev; numDeriv::grad for the gradient) against the module's tape:\n")
show(pl[c("n_site", "plain_objective_ms", "objective_ms", "plain_speedup_objective",
          "plain_gradient_ms", "gradient_ms", "plain_speedup_gradient",
          "plain_value_reldiff", "plain_gradient_maxdiff")])
cat("(value_reldiff: |plain - module| / |module|; gradient_maxdiff: largest |numDeriv - module|)\n")
cat("\nFull example fit (MakeADFun, nlminb, sdreport; one run each):\n")
show(fits)

targets <- data.frame(
  target = c("objective / floor at n_site 200", "gradient / objective (largest)",
             "growth exponent of the gradient"),
  value = c(tab$objective_floor[tab$n_site == 200], max(tab$gradient_objective),
            growth[["gradient"]]),
  limit = c(1.5, 4, 3.2))
targets$status <- ifelse(targets$value <= targets$limit, "met", "missed")
cat("\nTargets:\n")
show(targets)

out <- stack_rows(c(split(tab, seq_len(nrow(tab))), split(fits, seq_len(nrow(fits)))))
out <- out[order(out$n_site), ]
write.csv(out, csv_file, row.names = FALSE)
cat(sprintf("\nwritten: %s\n", normalizePath(csv_file)))
if (file.exists("/proc/loadavg"))
  cat(sprintf("load average at the end: %s\n", paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
