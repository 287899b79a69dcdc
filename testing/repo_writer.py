#!/usr/bin/python3
"""Writes a project folder for the map's tests and benchmarks: source files in
the eight languages the map reads (Rust, Python, TypeScript, TSX, JavaScript,
Go, Java, Ruby) that define and use one another's names, an ignored build
folder, links, and on request many more files.

  repo_writer.py FOLDER [--texts N] [--sources N]

--texts N    N plain text files gen/fNNNNN.txt (not source files) and a README.md
--sources N  N more source files under many/, spread over the eight languages,
             about 25 to a folder, each defining names the next ones use
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import os

SAMPLES = {
    "src/net/conn.rs": "pub struct Conn;\n\npub fn open_conn(addr: &str) -> Conn {\n    Conn\n}\n",
    "src/main.rs": "mod net;\n\nfn main() {\n    let c = net::conn::open_conn(\"x\");\n    drop(c);\n}\n",
    "src/server.rs": "pub struct Server;\n\nimpl Server {\n    pub fn run(&self) {}\n}\n",
    "py/app.py": "LIMIT = 5\n\nclass Cache:\n    def get_item(self, key):\n        return key\n\ndef load_cache():\n    return Cache()\n",
    "ts/app.ts": "export interface Shape { area(): number }\nexport const loadShape = async (id: string) => {\n  return id;\n};\n",
    "web/ui.tsx": "export function Panel() {\n  return <div>{loadShape('a')}</div>;\n}\n",
    "web/app.js": "export const API_URL = 'x';\nfunction startApp() { return API_URL; }\n",
    "go/main.go": "package main\n\ntype Point struct { X int }\n\nfunc (p Point) Norm() int { return p.X }\n\nfunc main() {}\n",
    "java/App.java": "class App {\n  void run() {}\n  record Pair(int a) {}\n}\n",
    "rb/app.rb": "module Tools\n  def run\n  end\nend\n\ndef helper\nend\n",
    "build/generated.rs": "fn ignored_one() {}\n",
    "README.md": "# sample\n",
}

EXTENSIONS = ["rs", "py", "ts", "tsx", "js", "go", "java", "rb"]


def source_text(ext, n):
    """A small file of `ext` that defines name{n} and uses name{n-1}."""
    name, prev = f"name_{n}", f"name_{max(n - 1, 0)}"
    if ext == "rs":
        return f"pub struct Item{n};\n\npub fn {name}(x: u32) -> u32 {{\n    {prev}(x)\n}}\n"
    if ext == "py":
        return f"class Item{n}:\n    def {name}(self, x):\n        return {prev}(x)\n"
    if ext in ("ts", "tsx", "js"):
        return f"export function {name}(x) {{\n  return {prev}(x);\n}}\nexport class Item{n} {{ run() {{ {name}(1); }} }}\n"
    if ext == "go":
        return f"package many\n\nfunc {name}(x int) int {{\n\treturn {prev}(x)\n}}\n"
    if ext == "java":
        return f"class Item{n} {{\n  int {name}(int x) {{ return {prev}(x); }}\n}}\n"
    return f"class Item{n}\n  def {name}(x)\n    {prev}(x)\n  end\nend\n"


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--texts", type=int, default=0)
    parser.add_argument("--sources", type=int, default=0)
    parser.add_argument("--samples", action="store_true", help="the eight languages' sample files")
    args = parser.parse_args()
    root = args.folder
    os.makedirs(root, exist_ok=True)
    if args.samples:
        for rel, text in SAMPLES.items():
            write(os.path.join(root, rel), text)
        write(os.path.join(root, ".gitignore"), "build/\n")
        for link, target in (("link.rs", "src/main.rs"), ("linked", "src")):
            path = os.path.join(root, link)
            if not os.path.lexists(path):
                os.symlink(target, path)
    if args.texts:
        write(os.path.join(root, "README.md"), "# many\n")
        os.makedirs(os.path.join(root, "gen"), exist_ok=True)
        for i in range(args.texts):
            with open(os.path.join(root, "gen", f"f{i:05d}.txt"), "w") as f:
                f.write("x\n")
    for i in range(args.sources):
        ext = EXTENSIONS[i % len(EXTENSIONS)]
        write(os.path.join(root, "many", f"d{i // 25:04d}", f"m{i:05d}.{ext}"), source_text(ext, i))


if __name__ == "__main__":
    main()
