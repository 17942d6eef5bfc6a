"""Mergin Maps client library stand-in: MerginClient with the calls the
server makes, over the projects of $FIELD_SYNC_FAKE_DIR/mergin.json."""
import hashlib, json, os, shutil

ROOT = os.environ.get("FIELD_SYNC_FAKE_DIR", "")


def _log(record):
    with open(os.path.join(ROOT, "tools.log"), "a") as f:
        f.write(json.dumps(record) + "\n")


def _remote():
    with open(os.path.join(ROOT, "mergin.json")) as f:
        return json.load(f)


class ClientError(Exception):
    pass


class MerginClient:
    def __init__(self, url, login=None, password=None):
        _log({"tool": "mergin", "url": url, "login": login, "env": dict(os.environ)})
        if password != _remote()["password"]:
            raise ClientError("Invalid username or password")

    def paginated_projects_list(self, flag=None, **kwargs):
        return _remote()["projects"] if flag == "created" else []

    def _project(self, path):
        for p in _remote()["projects"]:
            if p["namespace"] + "/" + p["name"] == path:
                return p, os.path.join(ROOT, "mergin", p["namespace"], p["name"])
        raise ClientError("Project " + path + " not found")

    def project_info(self, path):
        p, top = self._project(path)
        files = []
        for base, _, names in os.walk(top):
            for n in sorted(names):
                full = os.path.join(base, n)
                with open(full, "rb") as fh:
                    digest = hashlib.sha1(fh.read()).hexdigest()
                files.append({"path": os.path.relpath(full, top), "checksum": digest, "size": os.path.getsize(full)})
        return {"id": "m-" + p["name"], "name": p["name"], "namespace": p["namespace"],
                "version": p.get("version", "v1"), "files": sorted(files, key=lambda f: f["path"])}

    def download_project(self, path, dest):
        if os.path.exists(os.path.join(ROOT, "fail-download")):
            raise ClientError("Download of " + path + " was interrupted")
        _, top = self._project(path)
        shutil.copytree(top, dest, dirs_exist_ok=True)
        os.makedirs(os.path.join(dest, ".mergin"), exist_ok=True)
        with open(os.path.join(dest, ".mergin", "project"), "w") as f:
            f.write(path)

    def pull_project(self, dest):
        with open(os.path.join(dest, ".mergin", "project")) as f:
            self.download_project(f.read(), dest)
