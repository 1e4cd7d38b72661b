# Cases that isolate single terms of the objective.  The model's field density,
# penalized-complexity prior and coefficient and shape priors are reachable only
# through the whole objective, so these cases have no cells at all (no
# occasions), which removes every GEV term, and use_svc 0, which leaves two
# fields: w0 (field 0) and v0 (field n_cov + 1).  Whatever is left besides the
# term under test is computed here from R's own densities.

# A case with n_site = length(w) sites and no occasions.  v0 defaults to a copy
# of w0, so that with equal log_range, log_sd, pc_r0 and pc_s0 for both fields
# the two field terms are equal.  n_cov is the length of gamma (and of delta).
tk_bare <- function(w = numeric(0), D = matrix(0, length(w), length(w)), v0 = w,
                    log_range = c(0, 0), log_sd = c(0, 0), pc_r0 = c(1, 1),
                    pc_s0 = c(1, 1), pc_ar = 0.5, pc_as = 0.5,
                    beta = numeric(0), alpha = numeric(0), gamma = numeric(0),
                    delta = numeric(0), sd_mu = 1, sd_lsig = 1, xi_t = 0,
                    xi_ab = c(1, 1)) {
  n_site <- length(w)
  n_cov <- length(gamma)
  stopifnot(length(delta) == n_cov, length(v0) == n_site,
            length(log_range) == n_cov + 2, length(log_sd) == n_cov + 2)
  data <- list(Y = matrix(0, n_site, 0), D = D,
               Zmu = matrix(0, n_site, length(beta)), Zsig = matrix(0, n_site, length(alpha)),
               X = matrix(0, 0, n_cov), use_svc = 0, pc_r0 = pc_r0, pc_s0 = pc_s0,
               pc_ar = pc_ar, pc_as = pc_as, xi_ab = xi_ab, sd_mu = sd_mu, sd_lsig = sd_lsig)
  parameters <- list(beta = beta, alpha = alpha, gamma = gamma, delta = delta, xi_t = xi_t,
                     log_range = log_range, log_sd = log_sd, w0 = w,
                     W = matrix(0, n_site, n_cov), v0 = v0)
  list(data = data, parameters = parameters)
}

# The objective of a case on the double build or as an order-0 sweep of a tape.
tk_value <- function(case, build = c("double", "tape"), theta = unlist(case$parameters)) {
  switch(match.arg(build),
         double = tk_double(case$data, case$parameters, theta),
         tape = tk_tape(case$data, case$parameters)(theta))
}

# The terms of a tk_bare case other than the two field densities, each as it
# enters the objective (a log density enters with its sign flipped):
#  pc:        minus the PC log priors of field 0 and field n_cov + 1 (use_svc 0);
#  coef_mu:   minus the normal log densities of beta and gamma, sd sd_mu;
#  coef_lsig: minus the normal log densities of alpha and delta, sd sd_lsig;
#  shape:     minus the Beta log density of invlogit(xi_t) and its log-Jacobian.
tk_ref_terms <- function(case) {
  d <- case$data; p <- case$parameters
  k <- c(1, length(p$gamma) + 2)
  u <- plogis(p$xi_t)
  c(pc = -sum(tk_ref_pc(p$log_range[k], p$log_sd[k], d$pc_r0[k], d$pc_ar, d$pc_s0[k], d$pc_as)),
    coef_mu = -sum(dnorm(c(p$beta, p$gamma), 0, d$sd_mu, log = TRUE)),
    coef_lsig = -sum(dnorm(c(p$alpha, p$delta), 0, d$sd_lsig, log = TRUE)),
    shape = -(dbeta(u, d$xi_ab[1], d$xi_ab[2], log = TRUE) + log(u) + log(1 - u)))
}

# The negative log density of one field w as the model computes it: w0 and v0
# are both w with the same log range and log sd, so the objective is twice the
# field term plus the known terms of tk_ref_terms.
tk_field_term <- function(w, D, log_range = 0, log_sd = 0, build = "double") {
  case <- tk_bare(w, D, log_range = c(log_range, log_range), log_sd = c(log_sd, log_sd))
  (tk_value(case, build) - sum(tk_ref_terms(case))) / 2
}
