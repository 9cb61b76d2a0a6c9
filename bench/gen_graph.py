#!/usr/bin/env python3
"""Writes the big repository graph the graph scenarios post and query.

Outputs, in the directory given:
  graph-body.prefix   a POST /repo-graph body that ends inside its "targetRoot" string, so a
                      client appends the root text and '"}' to get one body per target
  graph-queries.tsv   query samples, one per line: kind TAB query string without targetRoot
  graph-meta.json     counts and the body size

The graph is deterministic: the same arguments give the same bytes.
"""

import argparse
import json
import os
import sys

BODY_LIMIT = 52_428_800
KINDS = ("node", "file", "module", "symbol", "neighbors", "impact")


def build(modules, nodes, edges):
    files_per_module = 8
    file_count = modules * files_per_module
    symbol_count = nodes - modules - file_count
    if symbol_count < file_count:
        sys.exit("gen_graph: too few nodes for the module and file layers")
    if edges < file_count + symbol_count:
        sys.exit("gen_graph: too few edges for the contains and defines layers")

    module_ids = [f"pkg{k % 40:02d}/mod{k:04d}" for k in range(modules)]
    module_rows = [
        {"moduleId": m, "displayLabel": f"Module {k}", "summary": f"package {m}",
         "attributes": {"layer": k % 5, "owner": f"team-{k % 7}"}}
        for k, m in enumerate(module_ids)
    ]

    node_rows = []
    for k, m in enumerate(module_ids):
        node_rows.append({"nodeId": f"module:{m}", "nodeKind": "module", "path": None,
                          "moduleId": m, "symbol": None, "displayLabel": m, "language": None,
                          "attributes": {"files": files_per_module}})
    file_paths = []
    for i in range(file_count):
        m = module_ids[i // files_per_module]
        path = f"src/{m}/file{i % files_per_module}.ts"
        file_paths.append(path)
        node_rows.append({"nodeId": f"f{i:05d}", "nodeKind": "file", "path": path, "moduleId": m,
                          "symbol": None, "displayLabel": path.rsplit("/", 1)[-1],
                          "language": "typescript", "attributes": {"lines": 40 + i % 400}})
    for i in range(symbol_count):
        owner = i % file_count
        m = module_ids[owner // files_per_module]
        node_rows.append({"nodeId": f"s{i:05d}", "nodeKind": "symbol", "path": file_paths[owner],
                          "moduleId": m, "symbol": f"Fn{i:05d}", "displayLabel": f"Fn{i:05d}()",
                          "language": "typescript",
                          "attributes": {"exported": i % 3 == 0, "line": 1 + i % 300}})

    edge_rows = []

    def edge(src, dst, kind, weight, evidence):
        edge_rows.append({"edgeId": f"e{len(edge_rows):06d}", "fromNodeId": src, "toNodeId": dst,
                          "edgeKind": kind, "weight": weight, "evidence": evidence})

    for i in range(file_count):
        edge(f"module:{module_ids[i // files_per_module]}", f"f{i:05d}", "contains", 1.0, None)
    for i in range(symbol_count):
        edge(f"f{i % file_count:05d}", f"s{i:05d}", "defines", 1.0, None)
    state = 12345
    while len(edge_rows) < edges:
        state = (state * 1103515245 + 12345) % 2**31
        a = state % symbol_count
        state = (state * 1103515245 + 12345) % 2**31
        b = state % symbol_count
        edge(f"s{a:05d}", f"s{b:05d}", "calls", 0.5 + (state % 50) / 10,
             {"line": 1 + state % 900})

    queries = []
    samples = 1000
    for j in range(samples):
        s = (j * 7919) % symbol_count
        f = (j * 613) % file_count
        m = (j * 37) % modules
        queries.append(("node", f"nodeId=s{s:05d}"))
        queries.append(("file", "path=" + quote(file_paths[f])))
        queries.append(("module", "moduleId=" + quote(module_ids[m])))
        queries.append(("symbol", f"symbol=Fn{s:05d}"))
        queries.append(("neighbors", f"nodeId=f{f:05d}"))
        queries.append(("impact", f"nodeId=s{(s + 1) % symbol_count:05d}"))

    body = {"sourceKind": "bench", "summary": "generated benchmark graph",
            "compatibilityArtifacts": {}, "nodes": node_rows, "edges": edge_rows,
            "modules": module_rows}
    text = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
    prefix = text[:-1] + ',"targetRoot":"'
    meta = {"nodes": len(node_rows), "edges": len(edge_rows), "modules": len(module_rows),
            "symbols": symbol_count, "prefixBytes": len(prefix.encode())}
    return prefix, queries, meta


def quote(text):
    out = []
    for ch in text.encode():
        c = chr(ch)
        if c.isascii() and (c.isalnum() or c in "-._~"):
            out.append(c)
        else:
            out.append(f"%{ch:02X}")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--modules", type=int, default=2_000)
    args = parser.parse_args()

    prefix, queries, meta = build(args.modules, args.nodes, args.edges)
    # Roots are short paths: leave them 4 KiB under the body limit.
    if meta["prefixBytes"] + 4096 > BODY_LIMIT:
        sys.exit(f"gen_graph: body of {meta['prefixBytes']} bytes exceeds the body limit")
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, "graph-body.prefix"), "w", encoding="utf-8") as f:
        f.write(prefix)
    with open(os.path.join(args.out_dir, "graph-queries.tsv"), "w", encoding="utf-8") as f:
        for kind, query in queries:
            f.write(f"{kind}\t{query}\n")
    with open(os.path.join(args.out_dir, "graph-meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
