# Runs the test suite against the module built in build/ and ends with the line
# "N passed, N failed" (counted per test), exiting non-zero on any failure.
library(testthat)
# TARNIK_SO names the module (make sets it); TESTS filters the test files.
so <- Sys.getenv("TARNIK_SO", file.path("build", "Tarnik.so"))
Sys.setenv(TARNIK_SO = normalizePath(so, mustWork = TRUE))
filter <- Sys.getenv("TESTS")
results <- as.data.frame(test_dir("tests/testthat", filter = if (nzchar(filter)) filter,
                                  reporter = "progress", stop_on_failure = FALSE,
                                  stop_on_warning = FALSE))
bad <- results$failed > 0 | results$error
skipped <- !bad & results$skipped
passed <- sum(!bad & !skipped)
failed <- sum(bad)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(skipped)))
quit(save = "no", status = if (failed > 0) 1 else 0)
