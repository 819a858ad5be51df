# scripts/r-valgrind.sh runs this suite inside valgrind, which checks the
# compiled code of this process only, some 20 to 50 times slower. Tests that
# give it nothing to check would spend the run's time bound for nothing.
skip_under_valgrind <- function(why) {
  skip_if(nzchar(Sys.getenv("ORVIK_VALGRIND")), why)
}

# Tests whose work runs in a child R (helper-child.R).
skip_if_children_unwatched <- function() {
  skip_under_valgrind("child processes are not run under valgrind")
}

# Tests that limit a child's address space with `ulimit -v`: under
# AddressSanitizer (preloaded into R and its children) every process
# reserves terabytes of shadow memory up front, which the limit refuses.
skip_if_address_space_reserved <- function() {
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "AddressSanitizer reserves more address space than ulimit -v allows")
}
