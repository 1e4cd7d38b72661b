// What Tarnik adds to the TMB it is built against (TMB 1.9.2, CppAD framework):
//
//  - readers that insist on double storage.  TMB 1.9.2's testers accept integer
//    and logical storage silently; later TMB, and this model, refuse them with a
//    storage NOTE before the read error.  The reader macros below keep TMB's
//    names, so the model reads like any TMB template;
//  - a check that a parameter read stays inside the parameter vector, which a
//    hand-made "map" attribute could otherwise overrun, and one of what TMB
//    tapes after the model returns;
//  - the size checks' message helpers;
//  - the twelfth configuration key;
//  - the module's .Call table, with getSetGlobalPtr, its entry points turning a
//    C++ exception into an R error, and its init routine.
//
// Every failure goes through TARNIK_ERROR, which closes the open recordings and
// raises TMB's `error`: R gets an error, never an abort or a corrupt next tape.

#include <climits>
#include <cstdio>
#include <R_ext/Rdynload.h>

namespace tarnik {

// An R error leaves the entry point by a long jump.  A recording that is open
// then (MakeADHessObject2 records the model without a double run first) stays
// open, and the next recording on that type continues it: a corrupt tape.
// Close every recording before the error, and before each warning that leads
// to one: with options(warn = 2) R turns the warning itself into the error.
inline void stop_recordings()
{
  CppAD::AD<double>::abort_recording();
  CppAD::AD<CppAD::AD<double> >::abort_recording();
  CppAD::AD<CppAD::AD<CppAD::AD<double> > >::abort_recording();
}
#define TARNIK_ERROR(...) (tarnik::stop_recordings(), Rf_error(__VA_ARGS__))
#define TARNIK_WARNING(...) (tarnik::stop_recordings(), Rf_warning(__VA_ARGS__))

// ---- testers ---------------------------------------------------------------

inline Rboolean is_real(SEXP x) { return Rf_isReal(x); }

inline Rboolean is_real_matrix(SEXP x)
{
  return (Rboolean) (Rf_isMatrix(x) && Rf_isReal(x));
}

// Length 1 and double storage; any other length warns first.
inline Rboolean is_real_scalar(SEXP x)
{
  if (Rf_length(x) != 1) {
    TARNIK_WARNING("Expected scalar. Got length=%i", Rf_length(x));
    return FALSE;
  }
  return Rf_isReal(x);
}

// The read check: the NULL warning, the storage NOTE for numeric storage other
// than double, then the read error naming the key.
inline SEXP checked(SEXP x, RObjectTester tester, const char* key)
{
  if (!tester(x)) {
    if (Rf_isNull(x)) TARNIK_WARNING("Expected object. Got NULL.");
    if (Rf_isNumeric(x) && !Rf_isReal(x))
      TARNIK_WARNING("NOTE: 'storage.mode(%s)' must be 'double' when attribute "
                     "'check.passed' is set for 'data'.", key);
    TARNIK_ERROR("Error when reading the variable: '%s'. Please check data and "
                 "parameters.", key);
  }
  return x;
}

// A parameter object of `size` values takes its positions from the parameter
// vector at the reading position: `size` of them, or "nlevels" of them when it
// carries a "shape".  Refuse a read that would reach outside the vector, a map
// shorter than the object and a map code at or above "nlevels".
template<class Type>
void check_positions(objective_function<Type>* obj, const char* key, int size)
{
  SEXP elm = getListElement(obj->parameters, key);
  SEXP shape = Rf_getAttrib(elm, Rf_install("shape"));
  int taken = size;
  if (shape != R_NilValue) {
    SEXP map = Rf_getAttrib(elm, Rf_install("map"));
    SEXP nlevels = Rf_getAttrib(elm, Rf_install("nlevels"));
    if (TYPEOF(map) != INTSXP || TYPEOF(nlevels) != INTSXP || Rf_length(nlevels) < 1)
      TARNIK_ERROR("'%s' has a \"shape\" attribute but no integer \"map\" and "
                   "\"nlevels\"", key);
    if (Rf_length(map) < size)
      TARNIK_ERROR("'%s' has a \"map\" of %d codes but %d elements", key,
                   Rf_length(map), size);
    taken = INTEGER(nlevels)[0];
    if (taken < 0)
      TARNIK_ERROR("'%s' has \"nlevels\" %d; it must not be negative", key, taken);
    for (int i = 0; i < size; i++)
      if (INTEGER(map)[i] >= taken)
        TARNIK_ERROR("'%s' has the \"map\" code %d at or above its \"nlevels\" %d",
                     key, INTEGER(map)[i], taken);
  }
  if ((double) obj->index + taken > (double) obj->theta.size())
    TARNIK_ERROR("'%s' needs parameter positions %.0f to %.0f but the parameter "
                 "vector has %d", key, obj->index + 1.0, (double) obj->index + taken,
                 (int) obj->theta.size());
}

// At the end of the model, on the AD builds: TMB tapes the parameter vector,
// which CppAD cannot do when it is empty (every parameter fixed by a map), and
// then reads the values that the model left over as "TMB_epsilon_", one per
// reported value, and adds their product with the report to the objective.
// Refuse both instead of letting TMB fail its size assertions; a missing
// "TMB_epsilon_" gets TMB's own read messages, with the recordings closed.
// The report tape (control "report" 1) runs the model without that read, but
// the model cannot tell it from the objective tape, so it is refused alike.
template<class Type>
void check_taped_positions(objective_function<Type>* obj)
{
  if (isDouble<Type>::value) return;
  int n = obj->theta.size();
  if (n == 0)
    TARNIK_ERROR("every parameter is fixed (the parameter vector is empty): there "
                 "is nothing to tape");
  if (obj->index == n) return;
  int extra = n - obj->index;
  int reported = obj->reportvector.size();
  SEXP eps = getListElement(obj->parameters, "TMB_epsilon_");
  if (Rf_isNull(eps)) checked(eps, &is_real, "TMB_epsilon_");  // TMB's own read error
  if (!Rf_isReal(eps) ||
      Rf_getAttrib(eps, Rf_install("shape")) != R_NilValue ||
      Rf_length(eps) != extra || extra != reported)
    TARNIK_ERROR("the parameter vector has %d values but the model reads %d: the %d "
                 "left over must be a 'TMB_epsilon_' of %d values", n, obj->index,
                 extra, reported);
}

// ---- readers ---------------------------------------------------------------

template<class Type>
matrix<Type> data_matrix(objective_function<Type>* obj, const char* key)
{
  return asMatrix<Type>(checked(getListElement(obj->data, key), &is_real_matrix, key));
}

template<class Type>
Type data_scalar(objective_function<Type>* obj, const char* key)
{
  return asVector<Type>(checked(getListElement(obj->data, key), &is_real_scalar, key))[0];
}

// Truncation toward zero; NaN and values outside the range of int read as 0,
// where a plain cast would be undefined.
template<class Type>
int data_integer(objective_function<Type>* obj, const char* key)
{
  double x = asDouble(data_scalar(obj, key));
  if (!(x > (double) INT_MIN - 1.0 && x < (double) INT_MAX + 1.0)) return 0;
  return (int) x;
}

template<class Type>
vector<Type> parameter_vector(objective_function<Type>* obj, const char* key,
                              RObjectTester tester)
{
  vector<Type> x = asVector<Type>(checked(obj->getShape(key), tester, key));
  check_positions(obj, key, x.size());
  return obj->fillShape(x, key);
}

template<class Type>
matrix<Type> parameter_matrix(objective_function<Type>* obj, const char* key)
{
  SEXP s = checked(obj->getShape(key), &is_real_matrix, key);
  Rf_protect(s);
  matrix<Type> x = asMatrix<Type>(s);
  check_positions(obj, key, x.size());
  x = obj->fillShape(x, key);
  Rf_unprotect(1);
  return x;
}

// A data vector that the parameter list may supply instead: when it holds the
// key, the item is read exactly like a parameter vector.
template<class Type>
vector<Type> data_vector(objective_function<Type>* obj, const char* key)
{
  if (!Rf_isNull(getListElement(obj->parameters, key)))
    return parameter_vector(obj, key, &is_real);
  return asVector<Type>(checked(getListElement(obj->data, key), &is_real, key));
}

// ---- size checks -----------------------------------------------------------

// "'gamma' has 1 elements but the model needs at least 3 (n_cov = 3)"
inline void check_length(const char* key, const char* what, int has, bool exact,
                         int needs, const char* size_name)
{
  if (exact ? has != needs : has < needs)
    TARNIK_ERROR("'%s' has %d %s but the model needs %s %d (%s = %d)", key, has, what,
                 exact ? "exactly" : "at least", needs, size_name, needs);
}

// "'D' is 5 x 5 but the model needs at least 20 x 20 (n_site x n_site)"
inline void check_dims(const char* key, int rows, int cols, int need_rows,
                       int need_cols, const char* size_names)
{
  if (rows < need_rows || cols < need_cols)
    TARNIK_ERROR("'%s' is %d x %d but the model needs at least %d x %d (%s)", key,
                 rows, cols, need_rows, need_cols, size_names);
}

// A dense n x n covariance must be indexable by int.
inline void check_dense(const char* key, int n)
{
  if ((double) n * n > (double) INT_MAX)
    TARNIK_ERROR("'%s' gives fields of %d sites: a dense %d x %d covariance is "
                 "larger than the model can index", key, n, n, n);
}

} // namespace tarnik

#undef DATA_MATRIX
#undef DATA_INTEGER
#undef DATA_SCALAR
#undef DATA_VECTOR
#undef PARAMETER_VECTOR
#undef PARAMETER
#undef PARAMETER_MATRIX
#define DATA_MATRIX(name) matrix<Type> name(tarnik::data_matrix(this, #name));
#define DATA_INTEGER(name) int name(tarnik::data_integer(this, #name));
#define DATA_SCALAR(name) Type name(tarnik::data_scalar(this, #name));
#define DATA_VECTOR(name) vector<Type> name(tarnik::data_vector(this, #name));
#define PARAMETER_VECTOR(name) \
  vector<Type> name(tarnik::parameter_vector(this, #name, &tarnik::is_real));
#define PARAMETER(name) \
  Type name(tarnik::parameter_vector(this, #name, &tarnik::is_real_scalar)[0]);
#define PARAMETER_MATRIX(name) matrix<Type> name(tarnik::parameter_matrix(this, #name));

// ---- configuration ---------------------------------------------------------

namespace tarnik {

// TMB 1.9.2 keeps eleven configuration keys; the TMB this module answers for has
// a twelfth, "tmbad_deterministic_hash" (default 1), which only its TMBad
// framework reads.  The module keeps it beside TMB's own, with the same commands:
// 0 sets the default, 1 writes the value to the environment, 2 reads it back.
static int deterministic_hash = 1;

inline SEXP config_entry(SEXP envir, SEXP cmd)
{
  TMBconfig(envir, cmd);
  SEXP key = Rf_install("tmbad_deterministic_hash");
  switch (INTEGER(cmd)[0]) {
  case 0:
    deterministic_hash = 1;
    break;
  case 1:
    Rf_defineVar(key, Rf_ScalarInteger(deterministic_hash), envir);
    break;
  case 2: {
    SEXP value = Rf_findVar(key, envir);
    if (TYPEOF(value) != INTSXP || Rf_length(value) < 1)
      TARNIK_ERROR("configuration key 'tmbad_deterministic_hash' must be an integer");
    deterministic_hash = INTEGER(value)[0];
    break;
  }
  }
  return R_NilValue;
}

} // namespace tarnik

// ---- registration ----------------------------------------------------------

// TMB answers getSetGlobalPtr only under its TMBad framework; under CppAD it has
// no global pointer to share, so the routine ignores its argument.
extern "C" SEXP getSetGlobalPtr(SEXP ptr)
{
  (void) ptr;
  return R_NilValue;
}

namespace tarnik {

// TMB 1.9.2 runs the model once in double precision before its own try block in
// MakeADFunObject and MakeADGradObject: an out-of-memory exception there would
// reach R's C code and abort the process.  So every entry point that runs the
// model or a tape calls TMB's routine inside a try block here.  The R error is
// raised after the handler has ended, from a copy of the message: a long jump
// out of a handler would skip the exception's clean-up.  TMB's own errors (its
// out-of-memory message among them) leave by a long jump with the recordings
// open, so each entry point first closes what an earlier one left open.
template<class Call>
SEXP guarded(const char* entry, Call call)
{
  char what[256];
  stop_recordings();
  try {
    return call();
  } catch (std::exception& e) {
    std::snprintf(what, sizeof what, "%s", e.what());
  } catch (...) {
    std::snprintf(what, sizeof what, "%s", "unknown exception");
  }
  TARNIK_ERROR("Caught exception '%s' in function '%s'\n", what, entry);
  return R_NilValue;
}

} // namespace tarnik

extern "C" {
SEXP tarnik_MakeADFunObject(SEXP data, SEXP parameters, SEXP report, SEXP control)
{
  return tarnik::guarded("MakeADFunObject",
                         [&] { return MakeADFunObject(data, parameters, report, control); });
}

SEXP tarnik_EvalADFunObject(SEXP f, SEXP theta, SEXP control)
{
  return tarnik::guarded("EvalADFunObject", [&] { return EvalADFunObject(f, theta, control); });
}

SEXP tarnik_MakeDoubleFunObject(SEXP data, SEXP parameters, SEXP report, SEXP control)
{
  return tarnik::guarded("MakeDoubleFunObject",
                         [&] { return MakeDoubleFunObject(data, parameters, report, control); });
}

SEXP tarnik_EvalDoubleFunObject(SEXP f, SEXP theta, SEXP control)
{
  return tarnik::guarded("EvalDoubleFunObject",
                         [&] { return EvalDoubleFunObject(f, theta, control); });
}

SEXP tarnik_getParameterOrder(SEXP data, SEXP parameters, SEXP report, SEXP control)
{
  return tarnik::guarded("getParameterOrder",
                         [&] { return getParameterOrder(data, parameters, report, control); });
}

SEXP tarnik_MakeADGradObject(SEXP data, SEXP parameters, SEXP report, SEXP control)
{
  return tarnik::guarded("MakeADGradObject",
                         [&] { return MakeADGradObject(data, parameters, report, control); });
}

SEXP tarnik_MakeADHessObject2(SEXP data, SEXP parameters, SEXP report, SEXP control)
{
  return tarnik::guarded("MakeADHessObject2",
                         [&] { return MakeADHessObject2(data, parameters, report, control); });
}

// TMB's routines under TMB's names: those that run the model or a tape behind
// the try block above, and "TMBconfig" keeping the twelfth key too.
static const R_CallMethodDef tarnik_call_entries[] = {
  {"MakeADFunObject",      (DL_FUNC) &tarnik_MakeADFunObject,     4},
  {"FreeADFunObject",      (DL_FUNC) &FreeADFunObject,            1},
  {"InfoADFunObject",      (DL_FUNC) &InfoADFunObject,            1},
  {"tmbad_print",          (DL_FUNC) &tmbad_print,                2},
  {"EvalADFunObject",      (DL_FUNC) &tarnik_EvalADFunObject,     3},
  {"TransformADFunObject", (DL_FUNC) &TransformADFunObject,       2},
  {"MakeDoubleFunObject",  (DL_FUNC) &tarnik_MakeDoubleFunObject, 4},
  {"EvalDoubleFunObject",  (DL_FUNC) &tarnik_EvalDoubleFunObject, 3},
  {"getParameterOrder",    (DL_FUNC) &tarnik_getParameterOrder,   4},
  {"MakeADGradObject",     (DL_FUNC) &tarnik_MakeADGradObject,    4},
  {"MakeADHessObject2",    (DL_FUNC) &tarnik_MakeADHessObject2,   4},
  {"usingAtomics",         (DL_FUNC) &usingAtomics,               0},
  {"getFramework",         (DL_FUNC) &getFramework,               0},
  {"getSetGlobalPtr",      (DL_FUNC) &getSetGlobalPtr,            1},
  {"TMBconfig",            (DL_FUNC) &tarnik::config_entry,       2},
  {NULL, NULL, 0}
};

void R_init_Tarnik(DllInfo* dll)
{
  R_registerRoutines(dll, NULL, tarnik_call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  TMB_CCALLABLES("Tarnik");
}
}
