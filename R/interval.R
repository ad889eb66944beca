lr_interval <- function(hp, hd, level = 0.99, n = 1000, seed = NULL) stop("not yet")
