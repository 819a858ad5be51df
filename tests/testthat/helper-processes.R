# Tests whose work runs in a child R (callr, or Rscript under `ulimit -v`).
# Under valgrind only this process is checked, so such a test would spend
# the run's time bound on children nobody watches.
skip_if_children_unwatched <- function() {
  skip_if(nzchar(Sys.getenv("ORVIK_VALGRIND")), "child processes are not run under valgrind")
}
