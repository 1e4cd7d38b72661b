// Tarnik: a hierarchical spatial extreme-value model for TMB.
//
// Y(i,t) ~ GEV(mu(i,t), sigma(i,t), xi) for site i and occasion t, with
//   mu(i,t)        = (Zmu beta)(i) + w0(i) + sum_k X(t,k) (gamma(k) + W(i,k))
//   log sigma(i,t) = (Zsig alpha)(i) + v0(i) + sum_k X(t,k) delta(k)
//   xi             = invlogit(xi_t) - 0.5,
// where w0, v0 and (with use_svc = 1) the columns of W are Gaussian fields over
// the sites with exponential covariance.  The objective is the negative log joint
// density of the fields, their penalized-complexity priors, the normal priors of
// the coefficients, the Beta prior of xi + 0.5 (on the scale of xi_t) and the GEV
// likelihood of every cell that is not NA.
#include <limits>
#include <TMB.hpp>
#include "tarnik_tmb.hpp"

// GEV log density at y for location mu, scale sigma > 0 and shape xi:
//   log f = -log(sigma) - (1 + 1/xi) log(z) - z^(-1/xi),  z = 1 + xi (y - mu) / sigma,
// and, at xi exactly 0 (either sign), its Gumbel limit -log(sigma) - t - exp(-t),
// t = (y - mu) / sigma.  Where z <= 1e-8 (outside the support or just inside it)
// or z is NaN, the result is -1e10: a fixed penalty instead of a density.
// The Gumbel value does not depend on xi, but the GEV density does, with slope
// t^2 (1 - exp(-t)) / 2 - t at xi = 0; the Gumbel side adds xi times that slope,
// exactly 0 to its value, so that the shape keeps its true derivative and an
// optimiser started at xi = 0 can leave it.
// Every choice is a recorded conditional, so a tape is right for all parameter
// values.  A reverse sweep visits both sides of a conditional, so the side not
// taken gets harmless arguments: 1 for z in the GEV formula where the penalty is
// chosen (at z = 1e-8, z^(-1/xi) overflows for 0 < xi < 0.026 and its infinite
// derivatives would reach the Hessian as 0 * Inf), 1 for xi in the GEV formula
// at xi = 0, 0 for t in the Gumbel formula at xi != 0, and t clamped to
// [-600, 1e100] in the slope, where it is finite.
template<class Type>
Type gev_lpdf(Type y, Type mu, Type sigma, Type xi)
{
  Type z_floor(1e-8);
  Type zero(0);
  Type z = Type(1) + ((xi * (y - mu)) / sigma);
  Type zc = CppAD::CondExpOp(CppAD::CompareGt, z, z_floor, z, Type(1));
  Type xi_gev = CppAD::CondExpOp(CppAD::CompareEq, xi, zero, Type(1), xi);
  Type log_sigma = log(sigma);
  Type lp = ((-log_sigma) - ((Type(1) + (Type(1) / xi_gev)) * log(zc)))
            - pow(zc, (-Type(1)) / xi_gev);
  Type t = CppAD::CondExpOp(CppAD::CompareEq, xi, zero, (y - mu) / sigma, zero);
  Type t_lo(-600), t_hi(1e100);
  Type ts = CppAD::CondExpOp(CppAD::CompareGt, t, t_lo, t, t_lo);
  ts = CppAD::CondExpOp(CppAD::CompareGt, ts, t_hi, t_hi, ts);
  Type slope = (((Type(0.5) * ts) * ts) * (Type(1) - exp(-ts))) - ts;
  Type lg = (((-log_sigma) - t) - exp(-t)) + xi * slope;
  Type l = CppAD::CondExpOp(CppAD::CompareEq, xi, zero, lg, lp);
  return CppAD::CondExpOp(CppAD::CompareGt, z, z_floor, l, Type(-1e10));
}

// gev_lpdf for a cell whose y is NaN or +-Inf, with the same value and with
// derivatives of every order exactly 0.  Such a cell's z is NaN or +-Inf and its
// value is -1e10, or, where z = +Inf, the formula's -Inf or NaN: flat in the
// parameters.  gev_lpdf reaches it through recorded conditionals; the nested
// tapes of the Laplace approximation tape their reverse sweeps, where a zero
// partial through a conditional becomes a taped zero, which then multiplies the
// NaN or Inf in (y - mu) / sigma.  Here z and the formula (z in place of the
// floored z; xi is not 0 where z = +Inf) are only compared, and the result is
// chosen among constants.
template<class Type>
Type gev_lpdf_nonfinite(Type y, Type mu, Type sigma, Type xi)
{
  Type z_floor(1e-8);
  Type zero(0);
  Type inf(std::numeric_limits<double>::infinity());
  Type nan(std::numeric_limits<double>::quiet_NaN());
  Type z = Type(1) + ((xi * (y - mu)) / sigma);
  Type lp = ((-log(sigma)) - ((Type(1) + (Type(1) / xi)) * log(z)))
            - pow(z, (-Type(1)) / xi);
  Type lp_const = CppAD::CondExpOp(CppAD::CompareLt, lp, zero, -inf,
                                   CppAD::CondExpOp(CppAD::CompareGt, lp, zero, inf, nan));
  return CppAD::CondExpOp(CppAD::CompareGt, z, z_floor, lp_const, Type(-1e10));
}

// Negative log density of a zero-mean Gaussian field w at n sites with
// exponential covariance, range = exp(log_range) and sd = exp(log_sd):
//   Sigma(i,j) = sd^2 exp(-D(i,j) / range) + 1e-6 [i == j],
//   nll = 0.5 log det Sigma + 0.5 w' Sigma^-1 w + n log(sqrt(2 pi)).
// Only the leading n x n block of D is read, each element of Sigma from its own
// element of D.  TMB's atomic positive-definite inverse keeps the factorisation
// off the tape; it takes no empty matrix, and an empty field has density 1.
template<class Type>
Type field_nll(vector<Type> w, matrix<Type> D, Type log_range, Type log_sd)
{
  int n = w.size();
  if (n == 0) return Type(0);
  Type range = exp(log_range);
  Type sd = exp(log_sd);
  Type var = sd * sd;
  matrix<Type> Sigma(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      Sigma(i, j) = (var * exp((-D(i, j)) / range)) + Type(i == j ? 1e-6 : 0.0);
  density::MVNORM_t<Type> field(Sigma, true);
  return field(w);
}

// Penalized-complexity log prior of a field's log range lr and log sd ls:
// 1/range ~ Exp(lambda_r), lambda_r = -log(ar) r0, so that P(range < r0) = ar;
// sd ~ Exp(lambda_s), lambda_s = -log(as) / s0, so that P(sd > s0) = as.  On the
// log scale, with the log-Jacobians lr and ls:
//   log p = (log(lambda_r) - 2 log(range) - lambda_r / range + lr)
//         + (log(lambda_s) - lambda_s sd + ls).
template<class Type>
Type pc_lprior(Type lr, Type ls, Type r0, Type ar, Type s0, Type as)
{
  Type range = exp(lr);
  Type sd = exp(ls);
  Type lambda_r = (-log(ar)) * r0;
  Type lambda_s = (-log(as)) / s0;
  Type range_term = ((log(lambda_r) - Type(2) * log(range)) - lambda_r / range) + lr;
  Type sd_term = (log(lambda_s) - lambda_s * sd) + ls;
  return range_term + sd_term;
}

template<class Type>
Type objective_function<Type>::operator() ()
{
  // ---- inputs ----------------------------------------------------------------
  DATA_MATRIX(Y);              // observations, n_site x n_occasion; NA = missing cell
  DATA_MATRIX(D);              // distances between the sites, n_site x n_site
  DATA_MATRIX(Zmu);            // site design of the location, n_site x length(beta)
  DATA_MATRIX(Zsig);           // site design of the log-scale, n_site x length(alpha)
  DATA_MATRIX(X);              // occasion covariates, n_occasion x n_cov
  DATA_INTEGER(use_svc);       // 1: the columns of W are Gaussian fields
  DATA_VECTOR(pc_r0);          // PC prior range threshold by field, n_cov + 2
  DATA_VECTOR(pc_s0);          // PC prior sd threshold by field, n_cov + 2
  DATA_SCALAR(pc_ar);          // PC prior P(range < r0), all fields
  DATA_SCALAR(pc_as);          // PC prior P(sd > s0), all fields
  DATA_VECTOR(xi_ab);          // Beta shapes (a, b) of the prior on xi + 0.5, 2
  DATA_SCALAR(sd_mu);          // prior sd of beta and gamma
  DATA_SCALAR(sd_lsig);        // prior sd of alpha and delta
  PARAMETER_VECTOR(beta);      // location coefficients of Zmu, ncol(Zmu)
  PARAMETER_VECTOR(alpha);     // log-scale coefficients of Zsig, ncol(Zsig)
  PARAMETER_VECTOR(gamma);     // mean location coefficients of X, n_cov
  PARAMETER_VECTOR(delta);     // log-scale coefficients of X, n_cov
  PARAMETER(xi_t);             // shape on the real line, xi = invlogit(xi_t) - 0.5
  PARAMETER_VECTOR(log_range); // log range by field, n_cov + 2
  PARAMETER_VECTOR(log_sd);    // log sd by field, n_cov + 2
  PARAMETER_VECTOR(w0);        // location field (field 0), n_site
  PARAMETER_MATRIX(W);         // site deviations from gamma (fields 1..n_cov), n_site x n_cov
  PARAMETER_VECTOR(v0);        // log-scale field (field n_cov + 1), n_site

  int n_site = Y.rows();
  int n_occasion = Y.cols();
  int n_cov = X.cols();
  int v0_field = n_cov + 1;
  bool svc_fields = use_svc == 1 && n_cov > 0;

  // ---- checks: every size a later step relies on -------------------------------
  int n_field = svc_fields ? std::max(n_site, (int) W.rows()) : n_site;
  tarnik::check_dense(svc_fields && W.rows() > n_site ? "W" : "Y", n_field);
  tarnik::check_dims("D", D.rows(), D.cols(), n_field, n_field,
                     n_field == n_site ? "n_site x n_site" : "rows of 'W' x rows of 'W'");
  tarnik::check_length("Zmu", "rows", Zmu.rows(), false, n_site, "n_site");
  tarnik::check_length("Zmu", "columns", Zmu.cols(), true, beta.size(), "length of 'beta'");
  tarnik::check_length("Zsig", "rows", Zsig.rows(), false, n_site, "n_site");
  tarnik::check_length("Zsig", "columns", Zsig.cols(), true, alpha.size(), "length of 'alpha'");
  tarnik::check_length("X", "rows", X.rows(), false, n_occasion, "n_occasion");
  tarnik::check_length("gamma", "elements", gamma.size(), false, n_cov, "n_cov");
  tarnik::check_length("delta", "elements", delta.size(), true, n_cov, "n_cov");
  tarnik::check_length("w0", "elements", w0.size(), true, n_site, "n_site");
  tarnik::check_length("v0", "elements", v0.size(), true, n_site, "n_site");
  tarnik::check_dims("W", W.rows(), W.cols(), n_site, n_cov, "n_site x n_cov");
  tarnik::check_length("log_range", "elements", log_range.size(), false, n_cov + 2, "n_cov + 2");
  tarnik::check_length("log_sd", "elements", log_sd.size(), false, n_cov + 2, "n_cov + 2");
  tarnik::check_length("pc_r0", "elements", pc_r0.size(), false, n_cov + 2, "n_cov + 2");
  tarnik::check_length("pc_s0", "elements", pc_s0.size(), false, n_cov + 2, "n_cov + 2");
  tarnik::check_length("xi_ab", "elements", xi_ab.size(), false, 2, "number of Beta shapes");

  Type xi = Type(-0.5) + invlogit(xi_t);

  // ---- field terms: w0, the columns of W when use_svc is 1, v0 ------------------
  Type nll = 0;
  nll += field_nll(w0, D, log_range(0), log_sd(0));
  nll -= pc_lprior(log_range(0), log_sd(0), pc_r0(0), pc_ar, pc_s0(0), pc_as);
  if (use_svc == 1) {
    for (int k = 1; k <= n_cov; k++) {
      vector<Type> w_k = W.col(k - 1);
      nll += field_nll(w_k, D, log_range(k), log_sd(k));
      nll -= pc_lprior(log_range(k), log_sd(k), pc_r0(k), pc_ar, pc_s0(k), pc_as);
    }
  }
  nll += field_nll(v0, D, log_range(v0_field), log_sd(v0_field));
  nll -= pc_lprior(log_range(v0_field), log_sd(v0_field), pc_r0(v0_field), pc_ar,
                   pc_s0(v0_field), pc_as);

  // ---- priors: normal coefficients, Beta shape with the log-Jacobian of invlogit -
  nll -= (dnorm(beta, Type(0), sd_mu, true).sum() + dnorm(gamma, Type(0), sd_mu, true).sum());
  nll -= (dnorm(alpha, Type(0), sd_lsig, true).sum() + dnorm(delta, Type(0), sd_lsig, true).sum());
  Type xi_u = xi + Type(0.5);
  nll -= ((dbeta(xi_u, xi_ab(0), xi_ab(1), true) + log(xi_u)) + log(Type(1) - xi_u));

  // ---- predictors, once for all cells ---------------------------------------------
  // Only the rows that cells use: Zmu, Zsig and X may have more.
  vector<Type> eta_mu = Zmu.topRows(n_site) * beta.matrix();
  vector<Type> eta_lsig = Zsig.topRows(n_site) * alpha.matrix();
  matrix<Type> coef_mu(n_site, n_cov);
  for (int i = 0; i < n_site; i++)
    for (int k = 0; k < n_cov; k++)
      coef_mu(i, k) = gamma(k) + W(i, k);
  matrix<Type> trend_mu = coef_mu * X.topRows(n_occasion).transpose();
  vector<Type> trend_lsig = X.topRows(n_occasion) * delta.matrix();

  // ---- likelihood: every cell that is not NA (a NaN cell is observed) -------------
  for (int i = 0; i < n_site; i++) {
    for (int t = 0; t < n_occasion; t++) {
      Type y = Y(i, t);
      double y_value = asDouble(y);
      if (R_IsNA(y_value)) continue;
      Type mu = (eta_mu(i) + w0(i)) + trend_mu(i, t);
      Type sigma = exp((eta_lsig(i) + v0(i)) + trend_lsig(t));
      if (R_finite(y_value))
        nll -= gev_lpdf(y, mu, sigma, xi);
      else
        nll -= gev_lpdf_nonfinite(y, mu, sigma, xi);
    }
  }

  // ---- report ------------------------------------------------------------------------
  vector<Type> xi_report(1);
  xi_report(0) = xi;
  reportvector.push(xi_report, "xi");
  tarnik::check_taped_positions(this);  // what TMB tapes after the model returns
  return nll;
}
