# Tarnik: build the TMB model module and run its jobs.  `make R=/path/to/R ...`
# picks another R; every target installs what is missing first.
R = R
OPT = -O2
BUILD = build
RUN = $(R) --no-echo --no-restore --no-save

MODULE = $(BUILD)/Tarnik.so
SOURCES = model/Tarnik.cpp model/tarnik_tmb.hpp

.PHONY: all deps build test fit bench fuzz valgrind clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	@$(MAKE) --no-print-directory $(MODULE)

# TMB's own compile flags for the CppAD framework, without its default init
# routine: the module registers its own table (model/tarnik_tmb.hpp).
$(MODULE): $(SOURCES)
	@mkdir -p $(BUILD)
	$$($(R) CMD config CXX) $$($(R) CMD config CPICFLAGS) $(OPT) \
	  -I"$$($(RUN) -e 'cat(R.home("include"))')" \
	  -I"$$($(RUN) -e 'cat(system.file("include", package = "TMB"))')" \
	  -I"$$($(RUN) -e 'cat(system.file("include", package = "RcppEigen"))')" \
	  -DCPPAD_FRAMEWORK -DTMB_SAFEBOUNDS -DTMB_EIGEN_DISABLE_WARNINGS \
	  -DLIB_UNLOAD=R_unload_Tarnik \
	  -c model/Tarnik.cpp -o $(BUILD)/Tarnik.o
	$$($(R) CMD config SHLIB_CXXLD) $$($(R) CMD config SHLIB_CXXLDFLAGS) \
	  -o $(MODULE) $(BUILD)/Tarnik.o -L"$$($(RUN) -e 'cat(R.home("lib"))')" -lR

# TESTS=pattern runs only the test files whose names match.
test: build
	TARNIK_SO=$(MODULE) $(RUN) -f tests/run.R

fit: build
	TARNIK_SO=$(MODULE) $(RUN) -f tools/fit.R

bench: build
	TARNIK_SO=$(MODULE) $(RUN) -f tools/bench.R

fuzz: build
	TARNIK_SO=$(MODULE) $(RUN) -f tools/fuzz.R

valgrind: build
	@TARNIK_EXTRA_PKGS=valgrind sh tools/install-deps.sh
	TARNIK_SO=$(MODULE) $(R) -d "valgrind --track-origins=yes --error-exitcode=1" --no-echo --no-restore -f tools/malformed.R

clean:
	rm -rf $(BUILD)
