# What the module registers with R when it is loaded, and the small entry
# points that answer without a model: getFramework, getSetGlobalPtr and
# FreeADFunObject.

test_that("exactly the fifteen .Call routines are registered, with their argument counts", {
  expected <- c(MakeADFunObject = 4L, FreeADFunObject = 1L, InfoADFunObject = 1L,
                tmbad_print = 2L, EvalADFunObject = 3L, TransformADFunObject = 2L,
                MakeDoubleFunObject = 4L, EvalDoubleFunObject = 3L, getParameterOrder = 4L,
                MakeADGradObject = 4L, MakeADHessObject2 = 4L, usingAtomics = 0L,
                getFramework = 0L, getSetGlobalPtr = 1L, TMBconfig = 2L)
  routines <- getDLLRegisteredRoutines("Tarnik")
  calls <- vapply(routines$.Call, function(r) as.integer(r$numParameters), 0L)
  expect_identical(calls[order(names(calls))], expected[order(names(expected))])
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic symbol lookup is off", {
  expect_false(unclass(getLoadedDLLs()[["Tarnik"]])$dynamicLookup)
  # tmb_forward and the unload routine are in the library but not registered
  # as .Call routines, so .Call cannot reach them.
  for (symbol in c("tmb_forward", "tmb_reverse", "R_unload_Tarnik"))
    expect_error(.Call(symbol, PACKAGE = "Tarnik"), "not available for .Call",
                 label = symbol)
  # A registered routine is reachable the same way.
  expect_identical(as.vector(.Call("getFramework", PACKAGE = "Tarnik")), "CppAD")
})

test_that("getFramework answers CppAD without OpenMP", {
  expect_identical(.Call("getFramework", PACKAGE = "Tarnik"),
                   structure("CppAD", openmp = FALSE))
})

test_that("getSetGlobalPtr ignores its argument and returns NULL", {
  for (arg in list(NULL, 1, "x", list(a = 1), new("externalptr"), quote(f(x))))
    expect_null(.Call("getSetGlobalPtr", arg, PACKAGE = "Tarnik"))
})

test_that("FreeADFunObject frees its own objects and refuses any other pointer", {
  # TMB 1.9.2's message for a tag other than DoubleFun, ADFun and parallelADFun.
  expect_error(.Call("FreeADFunObject", new("externalptr"), PACKAGE = "Tarnik"),
               "^Unknown external ptr type$")
  case <- tk_case(n_site = 2, n_occasion = 2, n_cov = 1)
  env <- tk_report_env(case$data)
  objects <- list(
    DoubleFun = TMB:::MakeDoubleFunObject(case$data, case$parameters, env, DLL = "Tarnik"),
    ADFun = TMB:::MakeADFunObject(case$data, case$parameters, env, DLL = "Tarnik"))
  for (tag in names(objects)) {
    ptr <- objects[[tag]]$ptr
    attributes(ptr) <- NULL  # identical() compares attributes ("par") too
    expect_false(identical(ptr, new("externalptr")), label = tag)
    expect_null(.Call("FreeADFunObject", ptr, PACKAGE = "Tarnik"))
    # The pointer is cleared: its address is now nil.
    expect_true(identical(ptr, new("externalptr")), label = tag)
  }
})

test_that("tmb_forward and tmb_reverse are C-callable under the name Tarnik", {
  # A tiny module that asks R for the registered C-callables and, for
  # comparison, looks the symbols up in the library file itself.
  dir <- tempfile("tk_ccall")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  src <- file.path(dir, "tkccall.c")
  writeLines(c(
    "#include <dlfcn.h>",
    "#include <R.h>",
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "SEXP tk_ccallable(SEXP pkg, SEXP name, SEXP path) {",
    "  DL_FUNC f = R_GetCCallable(CHAR(STRING_ELT(pkg, 0)), CHAR(STRING_ELT(name, 0)));",
    "  void *lib = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_NOLOAD);",
    "  void *sym = lib ? dlsym(lib, CHAR(STRING_ELT(name, 0))) : NULL;",
    "  if (lib) dlclose(lib);",
    "  return Rf_ScalarLogical(f != NULL && sym != NULL && (void *) f == sym);",
    "}"), src)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", shQuote(src)), stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, paste0("tkccall", .Platform$dynlib.ext))
  if (!file.exists(so)) skip(paste("cannot compile the C-callable probe:", paste(out, collapse = " ")))
  dll <- dyn.load(so)
  on.exit(dyn.unload(so), add = TRUE)
  path <- Sys.getenv("TARNIK_SO")
  for (name in c("tmb_forward", "tmb_reverse"))
    expect_true(.Call("tk_ccallable", "Tarnik", name, path, PACKAGE = "tkccall"), label = name)
  # Negative control: a name that is not registered.
  expect_error(.Call("tk_ccallable", "Tarnik", "tmb_nothing", path, PACKAGE = "tkccall"),
               "not provided by package")
})
