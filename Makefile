# Set-up, test and check commands of the kestrova package.
# Everything R needs comes from Debian's archive; the package is installed into
# a library inside the work tree so that nothing outside it is touched.

R_PKGS  := r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-bh r-cran-testthat \
           r-cran-future r-cran-future.apply r-cran-progressr \
           r-cran-base64enc r-cran-shiny r-cran-callr r-cran-batchtools r-cran-future.batchtools
RLIB    := $(CURDIR)/.rlib
RSCRIPT := R_LIBS=$(RLIB) Rscript

.PHONY: deps install test demo check bench bench-casework clean app browser-deps identical validation
.PHONY: compare-api compare-casework
.PHONY: install-san sanitize fuzz-short fuzz-long fuzz-one valgrind install-O0

deps:
	@if dpkg-query -W -f='$${Status}\n' $(R_PKGS) 2>/dev/null | grep -vq 'install ok installed' \
	   || [ "$$(dpkg-query -W -f='$${Status}\n' $(R_PKGS) 2>/dev/null | wc -l)" -ne $(words $(R_PKGS)) ]; then \
	  echo "installing $(R_PKGS)"; \
	  apt-get update && apt-get install -y --no-install-recommends $(R_PKGS); \
	fi

# The installed build is reused while no file of the package's sources is
# newer than its stamp; directories count too, so that a file added or
# removed is a change. R CMD INSTALL recompiles only the objects older than
# their .c or .cpp file and knows nothing of the headers they include, so a
# change to a header, to Makevars, to the list of files in src/ or to
# DESCRIPTION (LinkingTo gives the include paths), and a first install,
# rebuild every object (--preclean). A change to R code, help pages or inst/
# alone compiles nothing.
STAMP       := $(RLIB)/kestrova/.installed-stamp
PKG_REBUILD := DESCRIPTION src $(shell find src -type f \( -name '*.h' -o -name '*.hpp' -o -name 'Makevars*' \))
PKG_SOURCES := NAMESPACE $(PKG_REBUILD) $(shell find src -type f \( -name '*.c' -o -name '*.cpp' \)) \
               $(shell find R inst man -type d -o -type f)

install: deps $(STAMP)

$(STAMP): $(PKG_SOURCES) | deps
	@mkdir -p $(RLIB)
	R CMD INSTALL $(if $(filter $(PKG_REBUILD),$?),--preclean) --no-test-load --library=$(RLIB) .
	touch $@

test: install browser-deps
	$(RSCRIPT) tools/run-tests.R

# The application in the browser: make app [PORT=8080]
PORT ?= 8080
app: install
	$(RSCRIPT) -e 'kestrova::run_app(port = $(PORT), launch.browser = FALSE)'

# Headless Chromium and the DevTools driver of the browser tests
# (tools/browser: puppeteer-core from the committed lock file), and
# poppler-utils, whose pdftotext and pdftoppm read the PDF reports back
# as text and as page images. node and npm
# come from Debian only where the machine has none (its own node may bundle
# npm, which Debian's npm package conflicts with).
browser-deps:
	@$(call apt_ensure,chromium poppler-utils)
	@command -v node >/dev/null && command -v npm >/dev/null || { $(call apt_ensure,nodejs npm); }
	cd tools/browser && { [ -d node_modules/puppeteer-core ] && [ node_modules/.package-lock.json -nt package-lock.json ] \
	  || npm ci --no-audit --no-fund; }

demo: install
	@mkdir -p out/demo
	$(RSCRIPT) inst/scripts/demo.R out/demo

# The model validation of the demo case and of misspecified fits (PNG plots
# and a table in out/validation; N bootstrap replicates, W workers).
validation: install
	@mkdir -p out/validation
	$(RSCRIPT) inst/scripts/validation.R out/validation $(or $(N_BOOT),99) $(or $(W),4)

check: deps
	rm -rf out/check && mkdir -p out/check
	cd out/check && R CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual kestrova_*.tar.gz

# Benchmark of the three entry points (bench/) and of reading long peak
# tables. With BASE=<commit>, the same scenarios of the entry points also
# run against a build of that commit, and the speed ratio is printed side by
# side.
BENCH := out/bench
# READ_ROWS: the sizes of the peak tables bench/read.R reads (its time and
# peak memory per size, ordinary and with trailing separators).
READ_ROWS ?= 1e4,1e5,1e6
bench: install
	$(RSCRIPT) bench/bench.R --out $(BENCH)/current.csv --label current
	$(RSCRIPT) bench/read.R --rows $(READ_ROWS) --out $(BENCH)/read.csv --label current
ifdef BASE
	rm -rf $(BENCH)/base-src $(BENCH)/base-lib
	mkdir -p $(BENCH)/base-src $(BENCH)/base-lib
	git archive $(BASE) | tar -x -C $(BENCH)/base-src
	R CMD INSTALL --no-test-load --library=$(BENCH)/base-lib $(BENCH)/base-src
	R_LIBS=$(CURDIR)/$(BENCH)/base-lib Rscript bench/bench.R --out $(BENCH)/base.csv --label base
	Rscript bench/compare.R $(BENCH)/base.csv $(BENCH)/current.csv
endif

# The three .C entry points against a build of BASE (default main), bit for
# bit, over the benchmark scenarios, the example case and fuzz cases
# (tools/identical/). FUZZ_CASES per entry point.
IDENT := out/identical
FUZZ_CASES ?= 3000
identical: install
	rm -rf $(IDENT)/base-src $(IDENT)/base-lib
	mkdir -p $(IDENT)/base-src $(IDENT)/base-lib
	git archive $(or $(BASE),main) | tar -x -C $(IDENT)/base-src
	R CMD INSTALL --no-test-load --library=$(IDENT)/base-lib $(IDENT)/base-src
	R_LIBS=$(CURDIR)/$(IDENT)/base-lib Rscript tools/identical/cases.R --out $(IDENT)/base.rds --fuzz $(FUZZ_CASES)
	$(RSCRIPT) tools/identical/cases.R --out $(IDENT)/current.rds --fuzz $(FUZZ_CASES)
	Rscript tools/identical/compare.R $(IDENT)/base.rds $(IDENT)/current.rds

# The R interface against a build of BASE (default main): log-likelihoods
# (total and per marker), fitted maxima and the demo's log10 LRs of the
# benchmark scenarios, the demo case, the casework mixtures with every model
# term on and off, and RANDOM_CASES random cases (tools/compare-api/). The
# scripts pass each argument under the name the build's functions take, so
# BASE may predate a renaming of the interface.
CAPI := out/compare-api
RANDOM_CASES ?= 300
compare-api: install
	rm -rf $(CAPI)/base-src $(CAPI)/base-lib
	mkdir -p $(CAPI)/base-src $(CAPI)/base-lib
	git archive $(or $(BASE),main) | tar -x -C $(CAPI)/base-src
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-test-load --library=$(CAPI)/base-lib $(CAPI)/base-src
	R_LIBS=$(CURDIR)/$(CAPI)/base-lib Rscript tools/compare-api/cases.R --out $(CAPI)/base.rds --random $(RANDOM_CASES)
	$(RSCRIPT) tools/compare-api/cases.R --out $(CAPI)/current.rds --random $(RANDOM_CASES)
	Rscript tools/compare-api/compare.R $(CAPI)/base.rds $(CAPI)/current.rds

# The casework functions against a build of BASE (default main): the
# posteriors of deconvolve(), expected_heights(), the PITs of
# validate_fit(), database-search and non-contributor LRs, simulated
# profiles and fitted maxima over a table of cases, to 1e-12 relative
# (tools/casework-values/; the fixtures from this tree's test helpers).
CWV := out/casework-values
compare-casework: install
	rm -rf $(CWV)/base-src $(CWV)/base-lib
	mkdir -p $(CWV)/base-src $(CWV)/base-lib
	git archive $(or $(BASE),main) | tar -x -C $(CWV)/base-src
	R CMD INSTALL --no-test-load --library=$(CWV)/base-lib $(CWV)/base-src
	R_LIBS=$(CURDIR)/$(CWV)/base-lib Rscript tools/casework-values/values.R $(CWV)/base.rds
	$(RSCRIPT) tools/casework-values/values.R $(CWV)/current.rds
	Rscript tools/casework-values/compare.R $(CWV)/base.rds $(CWV)/current.rds

# The casework functions on the example case: database-search throughput and
# the speed-up of a non-contributor test on all cores (bench/casework.R).
bench-casework: install
	$(RSCRIPT) bench/casework.R

# ---------------------------------------------------------------------------
# Hardening: a second build of the package with AddressSanitizer and
# UndefinedBehaviorSanitizer in .rlib-san, the test suite and the fuzz driver
# run against it, and valgrind's memcheck over a subset of the tests.

# Installs those of the Debian packages $(1) that are missing.
apt_ensure = missing=""; \
	for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' \
	  || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing$$missing"; \
	  apt-get update && apt-get install -y --no-install-recommends $$missing; fi

RLIB_SAN := $(CURDIR)/.rlib-san
SAN_SRC  := out/san-src
# gcc's sanitizer runtimes (they come with r-base-dev's compiler). R itself
# is not built with them, so they are preloaded into the R process.
SAN_RUNTIME = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
# Every report ends the process with a non-zero status: AddressSanitizer and
# LeakSanitizer with 86, UndefinedBehaviorSanitizer with 87. Leak checking
# covers the library's allocations; tools/sanitize/lsan.supp explains what
# is suppressed. R's own check for writes past the ends of .C arguments is on.
SAN_ENV = LD_PRELOAD="$(SAN_RUNTIME)" \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=86:check_initialization_order=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitize/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
	R_PROFILE_USER=$(CURDIR)/tools/sanitize/Rprofile \
	R_C_BOUNDS_CHECK=yes R_LIBS=$(RLIB_SAN)

# Built from a copy of the package, so that the ordinary build's objects in
# src/ and the sanitizer build's never meet.
install-san: deps
	@for f in $(SAN_RUNTIME); do [ -f "$$f" ] || { echo "sanitizer runtime $$f not found"; exit 1; }; done
	rm -rf $(SAN_SRC) && mkdir -p $(SAN_SRC) $(RLIB_SAN)
	tar -cf - --exclude=./.git --exclude=./.rlib --exclude=./.rlib-san --exclude=./out \
	  --exclude='./src/*.o' --exclude='./src/*.so' . | tar -xf - -C $(SAN_SRC)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitize/Makevars \
	  R CMD INSTALL --no-test-load --library=$(RLIB_SAN) $(SAN_SRC)

sanitize: install-san
	$(SAN_ENV) Rscript tools/run-tests.R

# The fuzz driver calls the entry points through a small shim that gives
# them exact-size heap blocks (tools/fuzz/inplace.c); it is built without
# sanitizers and only loaded into the sanitized session.
FUZZ_OUT := out/fuzz
SHIM     := $(FUZZ_OUT)/shim/inplace.so
SEED     ?= 1
FUZZ_SECONDS ?= 20
N        ?= 1000000
JOBS     ?= $(shell nproc)

$(SHIM): tools/fuzz/inplace.c
	mkdir -p $(dir $@) && cp $< $(dir $@)
	cd $(dir $@) && R CMD SHLIB -o inplace.so inplace.c

# About a minute: FUZZ_SECONDS per registered entry point, in CI.
fuzz-short: install-san $(SHIM)
	$(SAN_ENV) Rscript tools/fuzz/fuzz.R --shim $(SHIM) --entry all --seed $(SEED) \
	  --seconds $(FUZZ_SECONDS) --trace $(FUZZ_OUT)/short.trace --findings $(FUZZ_OUT)/findings \
	  || { echo "fuzz-short failed; last case started: $$(cat $(FUZZ_OUT)/short.trace 2>/dev/null | tail -n 1)"; exit 1; }

# N cases per entry point in JOBS parallel chunks; logs in out/fuzz/long.
fuzz-long: install-san $(SHIM)
	$(SAN_ENV) tools/fuzz/run-long.sh $(SHIM) $(N) $(JOBS) $(SEED) $(FUZZ_OUT)/long

# Replays one case: make fuzz-one ENTRY=contlikC SEED=1 CASE=1234
fuzz-one: install-san $(SHIM)
	$(SAN_ENV) Rscript tools/fuzz/fuzz.R --shim $(SHIM) --entry $(ENTRY) --seed $(SEED) \
	  --first $(CASE) --runs 1 --dotc-every 1 --findings $(FUZZ_OUT)/findings

# An unoptimised build as well, for reads that -O1 and -O2 happen to drop.
RLIB_O0 := $(CURDIR)/.rlib-O0
O0_SRC  := out/O0-src
install-O0: deps
	rm -rf $(O0_SRC) && mkdir -p $(O0_SRC) $(RLIB_O0)
	tar -cf - --exclude=./.git --exclude=./.rlib --exclude=./.rlib-san --exclude=./.rlib-O0 \
	  --exclude=./out --exclude='./src/*.o' --exclude='./src/*.so' . | tar -xf - -C $(O0_SRC)
	R_MAKEVARS_USER=$(CURDIR)/tools/valgrind/Makevars-O0 \
	  R CMD INSTALL --no-test-load --library=$(RLIB_O0) $(O0_SRC)

VALGRIND_PKGS := valgrind
valgrind: install install-O0 $(SHIM)
	@$(call apt_ensure,$(VALGRIND_PKGS))
	tools/valgrind/run.sh $(RLIB) $(SHIM) $(RLIB_O0)

clean:
	rm -f $(STAMP)
	rm -rf $(RLIB) $(RLIB_SAN) $(RLIB_O0) out src/*.o src/*.so

# ---------------------------------------------------------------------------
# The casework functions on a real scheduler: a one-node Slurm cluster on
# 127.0.0.1 (tools/slurm-localhost.sh; munged, slurmctld and slurmd as plain
# processes, every file in a fresh temporary folder), the batchtools_slurm
# tests of tests/testthat/test-casework-scheduler.R with the shipped
# template (inst/batchtools/slurm.tmpl), then the cluster stopped through
# its pid files whatever the outcome. A skipped test fails the stage.
CLUSTER_PKGS := slurm-wlm munge r-cran-batchtools r-cran-future.batchtools
CLUSTER_TESTS := tests/testthat/test-casework-scheduler.R
CLUSTER_RUN = suppressPackageStartupMessages({ library(testthat); library(kestrova) });
CLUSTER_RUN += r <- as.data.frame(test_file("$(CLUSTER_TESTS)", package = "kestrova",
CLUSTER_RUN +=   load_package = "installed", reporter = ProgressReporter$$new(show_praise = FALSE),
CLUSTER_RUN +=   stop_on_failure = FALSE));
CLUSTER_RUN += bad <- r$$failed > 0 | r$$error; skipped <- r$$skipped > 0 & !bad;
CLUSTER_RUN += cat(sprintf("%d passed, %d failed, %d skipped\n", sum(!bad & !skipped), sum(bad), sum(skipped)));
CLUSTER_RUN += quit(status = if (any(bad | skipped)) 1 else 0)
.PHONY: test-cluster
test-cluster: install
	@$(call apt_ensure,$(CLUSTER_PKGS))
	@dir=$$(mktemp -d "$${TMPDIR:-/tmp}/kestrova-slurm.XXXXXX") && export KESTROVA_SLURM_DIR=$$dir; \
	start=$$(date +%s); \
	if tools/slurm-localhost.sh start; then \
	  eval "$$(tools/slurm-localhost.sh env)"; \
	  KESTROVA_TEST_SLURM=true $(RSCRIPT) -e '$(CLUSTER_RUN)'; rc=$$?; \
	else rc=1; fi; \
	tools/slurm-localhost.sh stop; rm -rf "$$dir"; \
	echo "test-cluster: $$(( $$(date +%s) - start )) s, cluster up and down included"; exit $$rc
