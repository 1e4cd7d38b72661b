# The main job: simulate a data set from the Tarnik model with known parameters,
# fit it by Laplace approximation over the site fields, and report.
#   make fit                 (TARNIK_SO names the module; make sets it)
#   FIT_SITES=120 make fit   (another number of sites; default 60)
#   FIT_SEED=2 make fit      (another simulated data set; default 1)
# Prints convergence, wall time, every fixed parameter with its true value,
# estimate and standard error, and the shape "xi"; saves a PNG of the estimated
# against the true site effects w0 and v0, both centred, next to the module.
# Exits with status 1 when the fit does not converge or the true xi lies more
# than four standard errors from its estimate.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (!length(file)) file <- sub("^-f$", "", args[which(args == "-f") + 1])
  here <- if (length(file) && nzchar(file[1])) dirname(file[1]) else "tools"
  source(file.path(here, "fit-lib.R"), local = globalenv())
})

# A whole number from the environment variable `name`, at least `min`.
env_count <- function(name, default, min) {
  value <- Sys.getenv(name, default)
  n <- suppressWarnings(as.integer(value))
  if (!grepl("^[0-9]+$", trimws(value)) || is.na(n) || n < min)
    stop(sprintf("%s must be a whole number of at least %d, not '%s'", name, min, value),
         call. = FALSE)
  n
}

so <- tarnik_load()
n_site <- env_count("FIT_SITES", "60", 2)
seed <- env_count("FIT_SEED", "1", 0)
png_file <- Sys.getenv("FIT_PNG", file.path(dirname(so), "fit-effects.png"))
# checked now, not after the fit
if (capabilities("png") && file.access(dirname(png_file), 2) != 0)
  stop(sprintf("FIT_PNG names '%s', but its folder '%s' does not exist or cannot be written",
               png_file, dirname(png_file)), call. = FALSE)

sim <- tarnik_simulate(n_site = n_site, n_occasion = 40, n_cov = 2, use_svc = 1,
                       na = 0.05, seed = seed)
d <- sim$data
cat(sprintf("Tarnik example fit: %d sites on the unit square, %d occasions, %d occasion covariates,\n",
            nrow(d$Y), ncol(d$Y), ncol(d$X)))
cat(sprintf("use_svc %d, %d of %d cells NA (seed %d); Laplace over w0, W and v0 (%d random effects)\n",
            d$use_svc, sum(is.na(d$Y)), length(d$Y), seed,
            length(sim$truth$w0) + length(sim$truth$W) + length(sim$truth$v0)))
cat(sprintf("priors: P(range < %g) = %g; P(sd > s0) = %g with s0 = (%s) for (w0, W columns, v0);\n",
            d$pc_r0[1], d$pc_ar, d$pc_as, paste(d$pc_s0, collapse = ", ")))
cat(sprintf("        xi + 0.5 ~ Beta(%g, %g); beta, gamma ~ N(0, %g^2); alpha, delta ~ N(0, %g^2)\n",
            d$xi_ab[1], d$xi_ab[2], d$sd_mu, d$sd_lsig))
cat("start: Gumbel moment estimates for the intercepts, xi_t = 0, ranges 0.2, field sds 0.5, the rest 0\n\n")

fit <- tarnik_fit(sim)
opt <- fit$opt
cat(sprintf("nlminb: convergence %d (%s), %d iterations, %d function and %d gradient evaluations\n",
            opt$convergence, opt$message, opt$iterations, opt$evaluations[["function"]],
            opt$evaluations[["gradient"]]))
cat(sprintf("objective at the optimum %.4f; largest |gradient| %.2e; Hessian positive definite: %s\n",
            opt$objective, max(abs(fit$rep$gradient.fixed)), fit$rep$pdHess))
cat(sprintf("wall time: %.1f s (MakeADFun and nlminb %.1f s, sdreport %.1f s)\n\n",
            fit$time, fit$time_opt, fit$time - fit$time_opt))

tab <- tarnik_fixed_table(fit, sim$truth)
cat("fixed parameters (z = (estimate - true) / se):\n")
print(format(tab, digits = 4), row.names = FALSE)

xi <- summary(fit$rep, "report")["xi", ]
xi_true <- plogis(sim$truth$xi_t) - 0.5
xi_z <- (xi[["Estimate"]] - xi_true) / xi[["Std. Error"]]
cat(sprintf("\nxi: true %.4f, estimate %.4f, standard error %.4f, z %.2f\n",
            xi_true, xi[["Estimate"]], xi[["Std. Error"]], xi_z))

# ---- site effects: estimate against truth, with two-standard-error bars ----------
# A field is identified only up to the intercepts: the mean of the realised
# field moves into beta[1] (w0) or alpha[1] (v0), which is why an intercept's
# z-score can look bad.  So both sides are centred before they are compared.
re <- summary(fit$rep, "random")
effects <- lapply(c(w0 = "w0", v0 = "v0"), function(k) {
  r <- re[rownames(re) == k, , drop = FALSE]
  data.frame(true = sim$truth[[k]] - mean(sim$truth[[k]]),
             est = r[, "Estimate"] - mean(r[, "Estimate"]), se = r[, "Std. Error"])
})
for (k in names(effects)) {
  e <- effects[[k]]
  cat(sprintf("%s, centred: correlation of estimate and truth %.3f; %.0f%% of the true values within 2 se\n",
              k, cor(e$true, e$est), 100 * mean(abs(e$est - e$true) <= 2 * e$se)))
}
if (capabilities("png")) {
  png(png_file, width = 1200, height = 600, res = 110)
  op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
  for (k in names(effects)) {
    e <- effects[[k]]
    lim <- range(e$true, e$est - 2 * e$se, e$est + 2 * e$se)
    plot(e$true, e$est, xlim = lim, ylim = lim, pch = 19, cex = 0.7,
         xlab = paste("true", k, "(centred)"), ylab = paste("estimated", k, "(centred)"),
         main = sprintf("%s at %d sites (bars: 2 standard errors)", k, nrow(e)))
    arrows(e$true, e$est - 2 * e$se, e$true, e$est + 2 * e$se,
           angle = 90, code = 3, length = 0.02, col = "grey40")
    abline(0, 1, col = "red")
  }
  par(op)
  invisible(dev.off())
  cat(sprintf("site effects plot: %s\n", normalizePath(png_file)))
} else {
  cat("site effects plot: not written (this R has no PNG device)\n")
}

# ---- verdict ---------------------------------------------------------------------
bad <- character()
if (!fit$converged)
  bad <- c(bad, sprintf("the fit did not converge (nlminb %d: %s; Hessian positive definite: %s)",
                        opt$convergence, opt$message, fit$rep$pdHess))
if (!is.finite(xi_z) || abs(xi_z) > 4)
  bad <- c(bad, sprintf("the true xi %.4f lies %.1f standard errors from its estimate",
                        xi_true, abs(xi_z)))
if (length(bad)) {
  cat(paste0("FAILED: ", bad, "\n"), sep = "")
  quit(save = "no", status = 1)
}
cat("OK: converged, and the true xi lies within 4 standard errors of its estimate\n")
