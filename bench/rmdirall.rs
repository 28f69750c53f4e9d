// rmdirall.rs: a peer for bench.py: the Rust standard library's std::fs::remove_dir_all
// on each tree named, and nothing else. Built by bench.py with rustc -O where rustc is.
fn main() {
    let mut status = 0;
    for path in std::env::args_os().skip(1) {
        if let Err(e) = std::fs::remove_dir_all(&path) {
            eprintln!("{}: {}", path.to_string_lossy(), e);
            status = 1;
        }
    }
    std::process::exit(status);
}
