# kit.R: the kit definitions shipped in inst/extdata/kits.tsv (the allele
# bins of STR typing kits: fragment size per allele, repeat length, dye) and
# the fragment size of any allele of a kit's marker, read from its bin or
# interpolated from the neighbouring bins and the repeat length.

kit_columns <- list(Panel = "", Marker = "", Allele = "", Size = 0, Size.Min = 0,
                    Size.Max = 0, Virtual = 0L, Color = "", Repeat = 0L,
                    Marker.Min = 0, Marker.Max = 0, Short.Name = "", Full.Name = "",
                    Sex.Marker = FALSE, Quality.Sensor = FALSE)

# The table is read once per session: it is part of the installed package.
kit_table <- local({
  table <- NULL
  function() {
    if (is.null(table)) table <<- read_kit_table()
    table
  }
})

read_kit_table <- function() {
  path <- system.file("extdata", "kits.tsv", package = "kestrova", mustWork = TRUE)
  header <- strsplit(readLines(path, n = 1), "\t", fixed = TRUE)[[1]]
  if (!identical(header, names(kit_columns)))
    stop(sprintf("the kit table %s does not have the expected columns", path), call. = FALSE)
  tab <- scan(path, what = kit_columns, sep = "\t", quote = "", skip = 1,
              na.strings = character(), quiet = TRUE)
  tab <- as.data.frame(tab, stringsAsFactors = FALSE)
  tab$Full.Name <- trimws(tab$Full.Name)
  tab
}

kits <- function() {
  tab <- kit_table()
  first <- !duplicated(tab$Panel)
  markers <- lapply(split(tab$Marker, factor(tab$Panel, unique(tab$Panel))), unique)
  data.frame(Panel = tab$Panel[first], Short.Name = tab$Short.Name[first],
             Full.Name = tab$Full.Name[first],
             n_markers = lengths(markers, use.names = FALSE),
             markers = vapply(markers, paste, "", collapse = ", ", USE.NAMES = FALSE),
             stringsAsFactors = FALSE)
}

# The rows of one kit, chosen by its Panel or its Short.Name (letter case
# aside).
kit_rows <- function(tab, kit) {
  if (!is.character(kit) || length(kit) != 1 || is.na(kit))
    stop("`kit` must be one kit name (a Panel or Short.Name of kits())", call. = FALSE)
  key <- tolower(trimws(kit))
  hit <- tolower(tab$Panel) == key | tolower(tab$Short.Name) == key
  if (!any(hit))
    stop(sprintf("`kit` \"%s\" is not a Panel or Short.Name of the %d kits of kits()",
                 kit, length(unique(tab$Panel))), call. = FALSE)
  tab[hit, , drop = FALSE]
}

# Marker names as laboratories and kit files write them differ in letter
# case, spaces and underscores ("vWA", "VWA"; "Penta D", "PentaD";
# "DYS389 I", "DYS389_I").
marker_key <- function(x) gsub("[[:space:]_]", "", tolower(x))

# Length of an allele in bases relative to allele 0: x repeats of
# `repeat_len` bases, plus y bases for a microvariant x.y. NA for a
# designation that is not a number (X, Y, OL, the pooled allele).
allele_bases <- function(allele, repeat_len, marker = "") {
  v <- allele_value(allele)
  whole <- floor(v)
  frac <- sub("^[^.]*\\.?", "", allele)
  y <- ifelse(nzchar(frac), suppressWarnings(as.numeric(frac)), 0)
  bad <- !is.na(v) & (v < 0 | is.na(y) | y >= repeat_len)
  named <- unique(allele[bad])
  if (any(bad))
    warning(sprintf("marker %s: allele%s %s not x repeats plus fewer than %d bases; no size given",
                    marker, if (length(named) > 1) "s" else "", paste(named, collapse = ", "),
                    repeat_len), call. = FALSE)
  out <- whole * repeat_len + y
  out[bad] <- NA
  out
}

# Sizes at `bases` from the bins of one marker: linear between the two
# neighbouring bins (so that the local mobility of the size standard is
# followed), and one base pair per base beyond the first or last bin.
interpolate_sizes <- function(bin_bases, bin_size, bases) {
  o <- order(bin_bases)
  bb <- bin_bases[o]
  bs <- bin_size[o]
  n <- length(bb)
  out <- rep(NA_real_, length(bases))
  ok <- !is.na(bases)
  if (n == 0) return(out)
  x <- bases[ok]
  s <- if (n > 1) stats::approx(bb, bs, xout = x, ties = mean)$y else rep(NA_real_, length(x))
  low <- x < bb[1]
  high <- x > bb[n]
  s[low] <- bs[1] - (bb[1] - x[low])
  s[high] <- bs[n] + (x[high] - bb[n])
  out[ok] <- s
  out
}

kit_sizes <- function(kit, marker, allele) {
  tab <- kit_rows(kit_table(), kit)
  if (is.null(allele) || !is.atomic(allele))
    stop("`allele` must be a vector of allele designations", call. = FALSE)
  if (!is.character(marker) || anyNA(marker) || !length(marker))
    stop("`marker` must hold marker names", call. = FALSE)
  if (length(marker) != 1 && length(marker) != length(allele))
    stop(sprintf("`marker` has %d names for %d alleles; give one, or one per allele",
                 length(marker), length(allele)), call. = FALSE)
  marker <- rep_len(marker, length(allele))
  allele <- normalise_allele(allele)
  key <- marker_key(tab$Marker)
  unknown <- setdiff(unique(marker), marker[marker_key(marker) %in% key])
  if (length(unknown))
    stop(sprintf("`marker` %s not in kit %s, whose markers are %s",
                 paste(unknown, collapse = ", "), tab$Panel[1],
                 paste(unique(tab$Marker), collapse = ", ")), call. = FALSE)

  size <- rep(NA_real_, length(allele))
  for (m in unique(marker_key(marker))) {
    bins <- tab[key == m, , drop = FALSE]
    at <- which(marker_key(marker) == m)
    bin_allele <- normalise_allele(bins$Allele)
    hit <- match(allele[at], bin_allele)
    size[at] <- bins$Size[hit]
    rest <- at[is.na(hit)]
    if (length(rest)) {
      repeat_len <- bins$Repeat[1]
      bin_bases <- allele_bases(bin_allele, repeat_len, bins$Marker[1])
      numeric_bin <- !is.na(bin_bases)
      size[rest] <- interpolate_sizes(bin_bases[numeric_bin], bins$Size[numeric_bin],
                                      allele_bases(allele[rest], repeat_len, bins$Marker[1]))
    }
  }
  size
}
