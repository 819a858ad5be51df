/*
 * karate.c - a small C consumer of liborvik: fits Zachary's karate club
 * (34 members, 78 friendships, undirected) and prints every edge's value,
 * the vertex norms of the best-connected members, and how the fit ended.
 */
#include <stdio.h>
#include <stdlib.h>

#include "orvik.h"

#ifndef ORVIK_KARATE_FILE
#  define ORVIK_KARATE_FILE "inst/extdata/karate.csv"
#endif

/* Reads "from,to" lines of 1-based ids after a header line. */
static int read_edges(const char *path, int32_t **sources, int32_t **targets, int32_t *n_edges,
                      int32_t *n_vertices) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    int32_t cap = 128, m = 0, n = 0;
    int32_t *s = malloc(sizeof *s * (size_t)cap), *t = malloc(sizeof *t * (size_t)cap);
    char line[256];
    if (!s || !t || !fgets(line, sizeof line, f)) goto fail;
    int a, b;
    while (fgets(line, sizeof line, f) && sscanf(line, "%d,%d", &a, &b) == 2) {
        if (a < 1 || b < 1) goto fail;
        if (m == cap) {
            cap *= 2;
            int32_t *s2 = realloc(s, sizeof *s * (size_t)cap);
            if (!s2) goto fail;
            s = s2;
            int32_t *t2 = realloc(t, sizeof *t * (size_t)cap);
            if (!t2) goto fail;
            t = t2;
        }
        s[m] = a - 1;
        t[m] = b - 1;
        if (a > n) n = a;
        if (b > n) n = b;
        m++;
    }
    fclose(f);
    *sources = s, *targets = t, *n_edges = m, *n_vertices = n;
    return 0;
fail:
    fclose(f);
    free(s);
    free(t);
    return -1;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : ORVIK_KARATE_FILE;
    int32_t *sources, *targets, m, n;
    if (read_edges(path, &sources, &targets, &m, &n) != 0) {
        fprintf(stderr, "karate: cannot read %s\n", path);
        return 1;
    }
    orvik_graph_t *g = orvik_init_graph(n, m, sources, targets, NULL, NULL, ORVIK_UNDIRECTED, 0);
    if (!g) {
        fprintf(stderr, "karate: orvik_init_graph returned NULL\n");
        return 1;
    }
    int32_t iterations = 0;
    double delta = 0.0;
    orvik_fit(g, 100, 1e-9, &iterations, &delta);

    printf("orvik %s: Zachary's karate club, %d vertices, %d edges\n", ORVIK_VERSION_STRING,
           g->n_vertices, g->n_edges);
    /* The library reports the zero-based index of the converging pass. */
    if (iterations < 100)
        printf("converged on pass %d (last change %.3g)\n\n", iterations + 1, delta);
    else
        printf("not converged after 100 passes (last change %.3g)\n\n", delta);
    printf("%4s %4s %12s\n", "from", "to", "value");
    for (int32_t e = 0; e < g->n_edges; e++)
        printf("%4d %4d %12.6f\n", g->sources[e] + 1, g->targets[e] + 1, g->edge_orvik[e]);
    printf("\nvertex norms: member 1 %.6f, member 34 %.6f\n", g->vertex_orvik[0],
           g->vertex_orvik[33]);
    orvik_free_graph(g);
    return 0;
}
