library(testthat)
library(kestrova)

test_check("kestrova")
