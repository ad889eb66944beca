# Set-up, test and check commands of the kestrova package.
# Everything R needs comes from Debian's archive; the package is installed into
# a library inside the work tree so that nothing outside it is touched.

R_PKGS  := r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-bh r-cran-testthat
RLIB    := $(CURDIR)/.rlib
RSCRIPT := R_LIBS=$(RLIB) Rscript

.PHONY: deps install test demo check bench clean

deps:
	@if dpkg-query -W -f='$${Status}\n' $(R_PKGS) 2>/dev/null | grep -vq 'install ok installed' \
	   || [ "$$(dpkg-query -W -f='$${Status}\n' $(R_PKGS) 2>/dev/null | wc -l)" -ne $(words $(R_PKGS)) ]; then \
	  echo "installing $(R_PKGS)"; \
	  apt-get update && apt-get install -y --no-install-recommends $(R_PKGS); \
	fi

install: deps
	@mkdir -p $(RLIB)
	R CMD INSTALL --preclean --no-test-load --library=$(RLIB) .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	@mkdir -p out/demo
	$(RSCRIPT) inst/scripts/demo.R out/demo

check: deps
	rm -rf out/check && mkdir -p out/check
	cd out/check && R CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual kestrova_*.tar.gz

# Benchmark of the three entry points (bench/). With BASE=<commit>, the same
# scenarios also run against a build of that commit, and the speed ratio is
# printed side by side.
BENCH := out/bench
bench: install
	$(RSCRIPT) bench/bench.R --out $(BENCH)/current.csv --label current
ifdef BASE
	rm -rf $(BENCH)/base-src $(BENCH)/base-lib
	mkdir -p $(BENCH)/base-src $(BENCH)/base-lib
	git archive $(BASE) | tar -x -C $(BENCH)/base-src
	R CMD INSTALL --no-test-load --library=$(BENCH)/base-lib $(BENCH)/base-src
	R_LIBS=$(CURDIR)/$(BENCH)/base-lib Rscript bench/bench.R --out $(BENCH)/base.csv --label base
	Rscript bench/compare.R $(BENCH)/base.csv $(BENCH)/current.csv
endif

clean:
	rm -rf $(RLIB) out src/*.o src/*.so
