# The one constructor of the conditions compiled code raises: message is
# used verbatim, class holds the specific classes (most specific first) and
# data the condition's fields; the package's base classes are added here.
stop_compiled <- function(message, class, data) {
  cnd <- structure(
    c(list(message = message, call = sys.call(-1)), data),
    class = c(class, "orvik_error", "error", "condition")
  )
  stop(cnd)
}
