# The malformed-input rows (tests/testthat/helper-malformed.R), once each, for a
# run under valgrind:
#   make valgrind
#   (TARNIK_SO=build/Tarnik.so R -d "valgrind --track-origins=yes" --no-echo
#    --no-restore -f tools/malformed.R)
# Every row goes through EvalDoubleFunObject and MakeADFunObject; a few rows
# also through MakeADHessObject2, which refuses them while its recording is
# open, each followed by the Hessian of the valid base case built and
# evaluated again.  The valid base case runs first through the same entry
# points, so that the taped paths run under valgrind too.  Prints one line per
# row and exits with status 1 when a row does not give its message.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (!length(file)) file <- args[which(args == "-f") + 1]
  here <- if (length(file) && !is.na(file[1])) dirname(file[1]) else "tools"
  tests <- file.path(here, "..", "tests", "testthat")
  Sys.setenv(TARNIK_SO = normalizePath(Sys.getenv("TARNIK_SO", file.path(here, "..", "build", "Tarnik.so"))))
  source(file.path(tests, "helper-tarnik.R"), local = globalenv())
  source(file.path(tests, "helper-malformed.R"), local = globalenv())
})

base <- tk_malformed_base()
ref <- tk_ref_nll(base$data, base$parameters)
adf <- tk_entry_points$MakeADFunObject(base$data, base$parameters)
cat(sprintf("base case: reference %.10g, double %.10g, tape %.10g\n", ref,
            tk_entry_points$EvalDoubleFunObject(base$data, base$parameters),
            TMB:::EvalADFunObject(adf, unlist(base$parameters))))
h0 <- tk_hessian(base)
cat(sprintf("base case: Hessian tape with %d entries\n", length(h0$value)))

rows <- tk_malformed_rows()
hess_rows <- which(vapply(rows, `[[`, "", "name") %in%
                   c("D with fewer rows than n_site", "delta longer than n_cov",
                     "log_sd shorter than n_cov + 2",
                     "a map whose positions run past the parameter vector", "a map code at nlevels"))
failed <- 0
for (k in seq_along(rows)) {
  r <- rows[[k]]
  case <- r$change(tk_malformed_base())
  entries <- c("EvalDoubleFunObject", "MakeADFunObject", if (k %in% hess_rows) "MakeADHessObject2")
  ok <- vapply(entries, function(e) {
    msg <- tk_error_message(tk_entry_points[[e]](case$data, case$parameters))
    !is.na(msg) && grepl(r$message, msg)
  }, NA)
  after <- if (k %in% hess_rows) {
    h <- tryCatch(tk_hessian(base), error = function(e) NULL)
    if (isTRUE(all.equal(h, h0))) " | next Hessian intact" else " | next Hessian DIFFERS"
  } else ""
  failed <- failed + sum(!ok)
  cat(sprintf("%-4s %-72s %s%s\n", if (all(ok)) "ok" else "FAIL", r$name,
              paste(entries[!ok], collapse = " "), after))
}
cat(sprintf("%d rows, %d entry-point runs without their message\n", length(rows), failed))
quit(save = "no", status = if (failed > 0) 1 else 0)
