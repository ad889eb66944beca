# The example case (MC15, Hp: K1 + K3, Hd: K1 + unknown) fitted once for the
# report and application tests.
example_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ex <- suppressMessages(kestrova:::load_example())
      fits <- fit_case(ex$evidence, hp = list(n_contributors = 2, known = c("K1", "K3")),
                       hd = list(n_contributors = 2, known = "K1"), n_starts = 4, seed = 1)
      cache <<- c(ex, fits)
    }
    cache
  }
})
