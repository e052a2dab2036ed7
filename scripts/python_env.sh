# Sourced by the scripts, from the repository root: sets PY, the Python they
# use, and puts that Python's scripts folder first on PATH, so the cmake,
# ninja and pytest installed beside it are the ones found.
#
# Without PYTHON, PY is the project's virtual environment .venv (made by
# scripts/setup.sh from the first python3 on PATH): a Debian or Ubuntu
# python3 is externally managed and takes no packages from pip. PYTHON=...
# names another interpreter to use as it is; packages are installed into it.
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
  # Later steps run from other folders: a relative path must stay valid.
  case $PY in */*) PY=$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY") ;; esac
else
  PY=$PWD/.venv/bin/python
fi
if [ -x "$PY" ] || command -v "$PY" >/dev/null 2>&1; then
  PY_SCRIPTS=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
  export PATH="$PY_SCRIPTS:$PATH"
fi
