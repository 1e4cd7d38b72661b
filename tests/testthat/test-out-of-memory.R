# Running out of memory in an entry point is an R error, never an abort of the
# R process, and leaves the process able to give right values and intact tapes.

# A case too big for the address space the child is given: 7000 sites (the
# distance matrix alone takes 392 MB, each copy of it in the model as much
# again), no cells, no covariates.  Under a 1.4 GB cap the child starts and
# builds the case, and every entry point runs out of memory in the model.
tk_oom_case <- c(
  "n <- 7000",
  "big <- list(",
  "  data = list(Y = matrix(NA_real_, n, 0), D = matrix(0, n, n), Zmu = matrix(1, n, 1),",
  "    Zsig = matrix(1, n, 1), X = matrix(0, 0, 0), use_svc = 0, pc_r0 = c(0.1, 0.1),",
  "    pc_s0 = c(1, 1), pc_ar = 0.5, pc_as = 0.05, xi_ab = c(2, 3), sd_mu = 10, sd_lsig = 5),",
  "  parameters = list(beta = 0, alpha = 0, gamma = numeric(0), delta = numeric(0), xi_t = 0,",
  "    log_range = c(0, 0), log_sd = c(0, 0), w0 = rep(0, n), W = matrix(0, n, 0),",
  "    v0 = rep(0, n)))")
tk_oom_memory_kb <- 1400000

test_that("out of memory in each entry point is an R error, and the next values and tapes are right", {
  # MakeADFunObject and MakeADGradObject run the model in double precision
  # before TMB's own try block: the module catches what escapes.  The others
  # keep TMB's own message.  After each, a small case's objective tape must give
  # the reference value and its Hessian tape the one built before any failure
  # (TMB's own message leaves the Hessian recording open).
  want <- c(
    MakeADFunObject = "Caught exception 'std::bad_alloc' in function 'MakeADFunObject'\n",
    MakeADGradObject = "Caught exception 'std::bad_alloc' in function 'MakeADGradObject'\n",
    EvalDoubleFunObject = "Memory allocation fail in function 'EvalDoubleFunObject'\n",
    getParameterOrder = "Memory allocation fail in function 'getParameterOrder'\n",
    MakeADHessObject2 = "Memory allocation fail in function 'MakeADHessObject2'\n")
  got <- tk_child(c(
    tk_oom_case,
    "small <- tk_case(seed = 5)",
    "first <- tk_hessian(small)",
    "ref <- tk_ref_nll(small$data, small$parameters)",
    sprintf("entries <- %s", paste(deparse(names(want)), collapse = "")),
    "result <- lapply(setNames(entries, entries), function(entry) {",
    "  msg <- tk_error_message(tk_entry_points[[entry]](big$data, big$parameters))",
    "  list(message = msg, value = tk_tape(small$data, small$parameters)() / ref - 1,",
    "       hessian = isTRUE(all.equal(tk_hessian(small), first, tolerance = 1e-12)))",
    "})"), memory_kb = tk_oom_memory_kb)
  expect_identical(got$status, 0L, info = got$log)
  expect_false(is.null(got$result), info = got$log)
  skip_if(is.null(got$result))
  for (entry in names(want)) {
    r <- got$result[[entry]]
    expect_identical(r$message, want[[entry]], info = entry)
    expect_lt(abs(r$value), 1e-10, label = paste(entry, "- the next value"))
    expect_true(r$hessian, info = paste(entry, "- the next Hessian tape"))
  }
})

test_that("a small case under the same cap is right", {
  # negative control: the cap leaves room for the ordinary work of a fit
  got <- tk_child(c(
    "small <- tk_case(seed = 5)",
    "obj <- tk_obj(small, random = c('w0', 'W', 'v0'))",
    "result <- c(tape = tk_tape(small$data, small$parameters)() /",
    "              tk_ref_nll(small$data, small$parameters) - 1,",
    "            laplace = obj$fn(obj$par), gradient = obj$gr(obj$par))"),
    memory_kb = tk_oom_memory_kb)
  expect_false(is.null(got$result), info = got$log)
  expect_lt(abs(got$result[["tape"]]), 1e-10)
  expect_true(all(is.finite(got$result)))
})
