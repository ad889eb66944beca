# Kit definitions: the kits listed, the size of every bin read back, sizes of
# alleles without a bin interpolated from the repeat length, marker names
# matched across spellings, and the errors.

kit_file <- function() {
  read.delim(system.file("extdata", "kits.tsv", package = "kestrova"),
             colClasses = c(Allele = "character"), stringsAsFactors = FALSE)
}

test_that("kits() lists the 20 kits of the table with their markers", {
  tab <- kit_file()
  k <- kits()
  expect_identical(k$Panel, unique(tab$Panel))
  expect_equal(nrow(k), 20)
  expect_false(anyDuplicated(k$Short.Name) > 0)
  for (i in seq_len(nrow(k))) {
    rows <- tab[tab$Panel == k$Panel[i], ]
    expect_identical(k$Short.Name[i], unique(rows$Short.Name))
    expect_identical(strsplit(k$markers[i], ", ")[[1]], unique(rows$Marker))
    expect_identical(k$n_markers[i], length(unique(rows$Marker)))
  }
  sgm <- k[k$Panel == "SGM_Plus_v2", ]
  expect_identical(sgm$Full.Name, "AmpFLSTR SGM Plus PCR Amplification Kit")
  expect_setequal(strsplit(sgm$markers, ", ")[[1]],
                  c("AMEL", "D3S1358", "vWA", "D16S539", "D2S1338", "D8S1179", "D21S11",
                    "D18S51", "D19S433", "TH01", "FGA"))
})

test_that("every bin of every kit gives its own size, by Panel or by Short.Name", {
  tab <- kit_file()
  k <- kits()
  for (i in seq_len(nrow(k))) {
    rows <- tab[tab$Panel == k$Panel[i], ]
    expect_identical(kit_sizes(k$Panel[i], rows$Marker, rows$Allele), rows$Size)
    # Numeric designations are compared as numbers: "16.0" is allele 16.
    num <- !is.na(suppressWarnings(as.numeric(rows$Allele)))
    expect_identical(kit_sizes(k$Short.Name[i], rows$Marker[num],
                               as.numeric(rows$Allele[num])), rows$Size[num])
  }
  th01 <- tab[tab$Panel == "SGM_Plus_v2" & tab$Marker == "TH01" & tab$Allele == "8", "Size"]
  expect_identical(kit_sizes("SGMPlus", "TH01", c("8", "8.0", " 8")), rep(th01, 3))
  # Letter case of the kit name does not matter.
  expect_identical(kit_sizes("sgm_plus_V2", "TH01", "8"), th01)
})

test_that("alleles without a bin are placed by their length in bases", {
  tab <- kit_file()
  bins <- tab[tab$Panel == "SGM_Plus_v2" & tab$Marker == "vWA", ]
  size_of <- function(a) bins$Size[bins$Allele == a]
  rpt <- bins$Repeat[1]
  expect_identical(rpt, 4L)
  lo <- min(as.numeric(bins$Allele))
  hi <- max(as.numeric(bins$Allele))
  cases <- rbind(
    # Beyond the last bin: one repeat length per repeat.
    data.frame(allele = as.character(hi + 1:3),
               size = size_of(as.character(hi)) + rpt * (1:3)),
    # Below the first: 9.3 is one base short of 10, 8 two repeats.
    data.frame(allele = c(paste0(lo - 1, ".3"), as.character(lo - 2)),
               size = size_of(as.character(lo)) - c(1, 2 * rpt)),
    # Between two bins four bases apart: x.y lies y of those four bases on.
    data.frame(allele = c("16.1", "16.2", "16.3", "13.2"),
               size = c(size_of("16") + (size_of("17") - size_of("16")) * (1:3) / 4,
                        size_of("13") + (size_of("14") - size_of("13")) / 2)))
  expect_equal(kit_sizes("SGM_Plus_v2", "vWA", cases$allele), cases$size, tolerance = 1e-12)

  # A trinucleotide marker: 16.2 of D22S1045 is two of the three bases from 16 to 17.
  esx <- tab[tab$Panel == "PowerPlex_ESX_17_IDX_v2.0" & tab$Marker == "D22S1045", ]
  expect_identical(esx$Repeat[1], 3L)
  expect_false("16.2" %in% esx$Allele)
  s16 <- esx$Size[esx$Allele == "16"]
  s17 <- esx$Size[esx$Allele == "17"]
  expect_equal(kit_sizes("ESX17", "D22S1045", "16.2"), s16 + (s17 - s16) * 2 / 3,
               tolerance = 1e-12)
})

test_that("an interior bin left out is recovered from its neighbours within 1 bp", {
  # Leave-one-out over every kit and marker: the interpolation against the
  # sizes the kit's own bins give. Most bins come back within a few
  # hundredths of a base pair; bins rounded to whole base pairs in the
  # source (some Y markers) or microvariants that run off the repeat ladder
  # (the .2 alleles of D18S51 in the ESX kits) are up to 1 bp away.
  tab <- kit_file()
  err <- unlist(lapply(split(tab, paste(tab$Panel, tab$Marker)), function(g) {
    b <- kestrova:::allele_bases(g$Allele, g$Repeat[1], g$Marker[1])
    g <- g[!is.na(b), ]
    b <- b[!is.na(b)]
    if (nrow(g) < 3) return(NULL)
    o <- order(b)
    b <- b[o]
    s <- g$Size[o]
    vapply(2:(length(b) - 1), function(i)
      kestrova:::interpolate_sizes(b[-i], s[-i], b[i]) - s[i], 1)
  }))
  expect_gt(length(err), 7000)
  expect_lte(max(abs(err)), 1 + 1e-9)
  expect_gt(mean(abs(err) < 0.25), 0.99)
})

test_that("marker names match whatever their case, spaces and underscores", {
  cases <- data.frame(
    kit = c("SGM_Plus_v2", "SGM_Plus_v2", "SGM_Plus_v2", "PowerPlex16", "PowerPlex16",
            "Y23", "Y23"),
    name = c("vWA", "VWA", "v_wa", "Penta D", "PENTA_D", "DYS389 II", "dys389ii"),
    allele = c("16", "16", "16", "10", "10", "29", "29"),
    stringsAsFactors = FALSE)
  tab <- kit_file()
  key <- function(x) gsub("[ _]", "", tolower(x))
  for (i in seq_len(nrow(cases))) {
    panel <- kits()$Panel[kits()$Short.Name == cases$kit[i] | kits()$Panel == cases$kit[i]]
    want <- tab$Size[tab$Panel == panel & key(tab$Marker) == key(cases$name[i]) &
                       tab$Allele == cases$allele[i]]
    expect_length(want, 1)
    expect_identical(kit_sizes(cases$kit[i], cases$name[i], cases$allele[i]), want,
                     label = paste(cases$kit[i], cases$name[i]))
  }
  # One marker name for all alleles, or one per allele.
  expect_identical(kit_sizes("SGMPlus", "TH01", c("6", "9.3")),
                   kit_sizes("SGMPlus", c("th01", "TH 01"), c("6", "9.3")))
})

test_that("designations that are not a length in bases have no size", {
  tab <- kit_file()
  amel <- tab[tab$Panel == "SGM_Plus_v2" & tab$Marker == "AMEL", ]
  expect_identical(kit_sizes("SGMPlus", "AMEL", c("X", "Y")),
                   amel$Size[match(c("X", "Y"), amel$Allele)])
  expect_identical(kit_sizes("SGMPlus", "AMEL", "Z"), NA_real_)
  expect_identical(kit_sizes("SGMPlus", "FGA", c("OL", "other", "22")),
                   c(NA, NA, tab$Size[tab$Panel == "SGM_Plus_v2" & tab$Marker == "FGA" &
                                        tab$Allele == "22"]))
  # 9.4 at a tetranucleotide marker is not x repeats plus fewer than 4 bases.
  expect_warning(s <- kit_sizes("SGMPlus", "TH01", c("9.4", "9")), "TH01.*9.4")
  expect_true(is.na(s[1]))
  expect_false(is.na(s[2]))
})

test_that("an unknown kit or marker and malformed arguments stop with their names", {
  expect_error(kit_sizes("SGM_Plus", "TH01", "8"), "`kit` \"SGM_Plus\" is not a Panel or Short.Name")
  expect_error(kit_sizes(c("SGMPlus", "NGM"), "TH01", "8"), "`kit` must be one kit name")
  expect_error(kit_sizes(NA_character_, "TH01", "8"), "`kit` must be one kit name")
  expect_error(kit_sizes("SGMPlus", "D5S818", "8"), "`marker` D5S818 not in kit SGM_Plus_v2")
  expect_error(kit_sizes("SGMPlus", c("TH01", "SE33", "FGA"), c("8", "8", "20")),
               "`marker` SE33 not in kit")
  expect_error(kit_sizes("SGMPlus", c("TH01", "FGA"), c("8", "9", "20")),
               "`marker` has 2 names for 3 alleles")
  expect_error(kit_sizes("SGMPlus", 1, "8"), "`marker` must hold marker names")
  expect_error(kit_sizes("SGMPlus", "TH01", NULL), "`allele` must be a vector")
})
