library(testthat)
library(orvik.graph)

test_check("orvik.graph")
