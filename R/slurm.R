# Slurm: the batchtools template the package ships
# (inst/batchtools/slurm-orvik.tmpl) and the resources it reads.
#
# The template takes its resources by name (walltime, memory, ncpus,
# threads, partition) and sets OMP_NUM_THREADS on a line of its own before R
# starts, since OpenMP reads it only then. These helpers only name the file
# and build the list; nothing here talks to a scheduler.

#' A Slurm job template and its resources for batchtools
#'
#' `orvik_slurm_template()` returns the path of a batchtools template for
#' Slurm that the package ships; `orvik_slurm_resources()` builds the list
#' of resources it reads. Use them with batchtools directly
#' (`batchtools::makeClusterFunctionsSlurm(orvik_slurm_template())` and
#' `submitJobs(resources = orvik_slurm_resources())`) or with
#' future.batchtools (`plan(batchtools_slurm, template =
#' orvik_slurm_template(), resources = orvik_slurm_resources())`).
#'
#' Each job is one task with `threads` CPUs (`--cpus-per-task`), `memory`
#' MB for the whole job (`--mem`) and a time limit of `walltime` seconds
#' (`--time`, rounded up to whole minutes). The template exports
#' `OMP_NUM_THREADS` set to `threads` before R starts, so a call with
#' `parallel = TRUE` in the job uses the CPUs the job was given and no
#' more. The rest of the job's environment is the submitting session's
#' (sbatch passes it on), `R_LIBS` included. To submit to a partition, add
#' it to the list: `c(orvik_slurm_resources(), partition = "long")`.
#'
#' With batchtools, submit the shards of a sweep as one job array: all
#' jobs in one chunk and `chunks.as.arrayjobs = TRUE` in the resources
#' (otherwise every job is an `sbatch` of its own); see
#' `vignette("scaling-out")`.
#'
#' @param threads CPUs of each job, and the OpenMP threads of its R process.
#' @param memory Memory of each job, in MB.
#' @param walltime Time limit of each job, in seconds.
#' @return `orvik_slurm_template()`: the template's path. `orvik_slurm_resources()`:
#'   a list of `walltime`, `memory`, `ncpus` and `threads`.
#' @seealso [orvik_delta_shard()], and `vignette("scaling-out")`.
#' @export
#' @examples
#' orvik_slurm_template()
#' str(orvik_slurm_resources(threads = 4, memory = 8192, walltime = 2 * 3600))
orvik_slurm_template <- function() {
  system.file("batchtools", "slurm-orvik.tmpl", package = "orvik.graph", mustWork = TRUE)
}

#' @rdname orvik_slurm_template
#' @export
orvik_slurm_resources <- function(threads = 1, memory = 2048, walltime = 3600) {
  call <- rlang::current_env()
  threads <- check_whole(threads, "threads", call, min = 1, max = 1024)
  memory <- check_whole(memory, "memory", call, min = 1)
  walltime <- check_whole(walltime, "walltime", call, min = 1)
  list(walltime = walltime, memory = memory, ncpus = threads, threads = threads)
}
