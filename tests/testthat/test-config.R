# TMB's configuration as the module keeps it: TMB's eleven keys and the
# twelfth, "tmbad_deterministic_hash", read and written through TMB::config and
# the "TMBconfig" routine (command 0: defaults, 1: to R, 2: from R).

config_defaults <- c(trace.parallel = 1L, trace.optimize = 1L, trace.atomic = 1L,
                     debug.getListElement = 0L, optimize.instantly = 1L,
                     optimize.parallel = 0L, tape.parallel = 1L,
                     tmbad.sparse_hessian_compress = 0L,
                     tmbad.atomic_sparse_log_determinant = 1L, autopar = 0L, nthreads = 1L,
                     tmbad_deterministic_hash = 1L)

config_now <- function() {
  e <- new.env()
  .Call("TMBconfig", e, 1L, PACKAGE = "Tarnik")
  unlist(eapply(e, as.integer))[names(config_defaults)]
}

test_that("TMB::config lists the twelve keys, and command 0 restores their defaults", {
  before <- TMB::config(DLL = "Tarnik")
  on.exit(do.call(TMB::config, c(before, DLL = "Tarnik")), add = TRUE)
  expect_setequal(names(before), names(config_defaults))
  # change two of TMB's keys and the twelfth, then reset everything
  TMB::config(trace.atomic = 0L, nthreads = 3L, tmbad_deterministic_hash = 0L, DLL = "Tarnik")
  expect_identical(config_now()[c("trace.atomic", "nthreads", "tmbad_deterministic_hash")],
                   c(trace.atomic = 0L, nthreads = 3L, tmbad_deterministic_hash = 0L))
  .Call("TMBconfig", new.env(), 0L, PACKAGE = "Tarnik")
  expect_identical(config_now(), config_defaults)
})

test_that("tmbad_deterministic_hash is set and read back like TMB's keys", {
  before <- TMB::config(DLL = "Tarnik")
  on.exit(do.call(TMB::config, c(before, DLL = "Tarnik")), add = TRUE)
  for (value in c(0L, 5L, 1L)) {
    conf <- TMB::config(tmbad_deterministic_hash = value, DLL = "Tarnik")
    expect_identical(conf$tmbad_deterministic_hash, value)
    # the other keys are untouched
    expect_identical(conf[names(before)[names(before) != "tmbad_deterministic_hash"]],
                     before[names(before) != "tmbad_deterministic_hash"])
  }
  # command 2 takes an integer; anything else is refused by name
  e <- new.env()
  .Call("TMBconfig", e, 1L, PACKAGE = "Tarnik")
  assign("tmbad_deterministic_hash", "yes", envir = e)
  expect_error(.Call("TMBconfig", e, 2L, PACKAGE = "Tarnik"),
               "'tmbad_deterministic_hash' must be an integer")
})
