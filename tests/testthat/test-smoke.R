test_that("the objective matches the independent reference on a small case", {
  case <- tk_case(na = 0.1, nan = 1)
  expect_equal(tk_double(case$data, case$parameters), tk_ref_nll(case$data, case$parameters),
               tolerance = 1e-10)
})
