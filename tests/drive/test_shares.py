"""The drive on the shares people have: HTTPS with a CA of their own, basic
credentials on nginx, digest credentials on Apache, client certificates.
Credentials come from a netrc file and never show in the log; a server that
refuses them, or a certificate the drive cannot trust, refuses the mount with
a message that says so. Links, special files, free space and ownership get
answers a program can act on."""

import errno
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (MiB, Apache, Auth, DriveTestCase, Nginx, TestCA, cachedrive_only,
                     requires_fuse, sha256_file, write_random_file)

# A password with the characters netrc files and digest headers must quote.
PASSWORD = 'c0rrect "horse" \\ battery:staple'


def start_drive(url, *args, timeout=30):
    """Runs cachedrive in the foreground for a mount that must be refused."""
    mountpoint = tempfile.mkdtemp(prefix="refused-")
    cache = tempfile.mkdtemp(prefix="refused-cache-")
    try:
        env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        return subprocess.run([os.environ["CACHEDRIVE"], url, mountpoint, "-f", "--cache-dir",
                               cache, *args], capture_output=True, text=True, timeout=timeout,
                              env=env)
    finally:
        subprocess.run(["fusermount3", "-uz", mountpoint], capture_output=True)
        shutil.rmtree(mountpoint, True)
        shutil.rmtree(cache, True)


class ShareTests:
    """One TLS server per class with credentials, over a folder of its own;
    mixed into a DriveTestCase that gives `auth`, `make_server(root, tls=,
    auth=)` and the name of the server's user file."""

    auth = None
    make_server = None
    user_file_name = None

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CACHEDRIVE"):
            raise unittest.SkipTest("CACHEDRIVE is not set: run the tests through CTest")
        cls.tmp = tempfile.mkdtemp(prefix="shares-")
        cls.ca = TestCA()
        cls.share = os.path.join(cls.tmp, "share")
        os.makedirs(cls.share)
        cls.server = cls.make_server(cls.share, tls=cls.ca, auth=cls.auth).start()
        cls.user_file = os.path.join(cls.server.dir, cls.user_file_name)
        cls.netrc = cls.auth.netrc(os.path.join(cls.tmp, "netrc"))

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()
        cls.ca.remove()
        shutil.rmtree(cls.tmp, True)

    def mount_share(self, *args):
        return self.mount(self.server.url("dav"), extra_args=["--netrc-file", self.netrc,
                                                              "--cacert", self.ca.cert, *args])

    def test_reads_and_writes(self):
        """Many small files and a few large ones written through the mount
        reach the server byte for byte; a file the server has is read back.
        Credentials cost at most one 401 per connection, not one per
        request, so no body goes twice; the -vv log never holds the
        password."""
        tag = self.auth.scheme
        self.server.put(f"{tag}/given.bin", os.urandom(3 * MiB + 5))
        before = len(self.server.requests())
        drive = self.mount_share("-vv")
        self.assertEqual(sha256_file(drive.path(tag, "given.bin")),
                         sha256_file(os.path.join(self.share, tag, "given.bin")))
        small = {f"small-{i}.txt": os.urandom(i * 37 + 1) for i in range(120)}
        for name, data in small.items():
            with open(drive.path(tag, name), "wb") as f:
                f.write(data)
        local = os.path.join(self.tmp, f"{tag}-large.bin")
        write_random_file(local, 9 * MiB + 123)
        for name in ("large-1.bin", "large-2.bin"):
            subprocess.run(["cp", local, drive.path(tag, name)], check=True, timeout=120)
        for name, data in small.items():
            with open(os.path.join(self.share, tag, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        for name in ("large-1.bin", "large-2.bin"):
            self.assertEqual(sha256_file(os.path.join(self.share, tag, name)),
                             sha256_file(local))
        requests = self.server.requests()[before:]
        refused = [r for r in requests if r[2] == 401]
        # At least a request per file written: enough for a 401 per request to show.
        self.assertGreaterEqual(len(requests), len(small) + 2)
        self.assertLessEqual(len(refused), 8 + 1, f"401 answers: {refused[:20]}")
        drive.stop()
        self.assertNotIn(PASSWORD, drive.messages(tail=10**9))

    def test_wrong_password_and_unknown_ca_refuse_the_mount(self):
        host = f"127.0.0.1:{self.server.port}"
        wrong = Auth(self.auth.scheme, self.auth.user, "not " + PASSWORD).netrc(
            os.path.join(self.tmp, "wrong-netrc"))
        out = start_drive(self.server.url("dav"), "--netrc-file", wrong, "--cacert", self.ca.cert)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(f"{host} refused the credentials (HTTP 401)", out.stderr)
        self.assertIn(wrong, out.stderr)
        self.assertNotIn("not " + PASSWORD, out.stderr + out.stdout)

        out = start_drive(self.server.url("dav"), "--cacert", self.ca.cert)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(f"{host} asks for credentials (HTTP 401)", out.stderr)
        self.assertIn("--netrc-file", out.stderr)

        out = start_drive(self.server.url("dav"), "--netrc-file", self.netrc)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn(f"certificate problem with {host}", out.stderr)
        self.assertIn("certificate", out.stderr.split(host, 1)[1])
        self.assertIn("--cacert", out.stderr)

    def test_credentials_withdrawn_while_mounted_answer_eacces(self):
        drive = self.mount_share("--dir-cache", "1")
        os.mkdir(drive.path("withdrawn"))
        Auth(self.auth.scheme, self.auth.user, "changed").write_user_file(self.user_file)
        self.addCleanup(self.auth.write_user_file, self.user_file)
        with self.assertRaises(OSError) as caught:
            with open(drive.path("withdrawn", "new.txt"), "wb") as f:
                f.write(b"x")
        self.assertEqual(caught.exception.errno, errno.EACCES)
        time.sleep(1.5)  # past the kernel's and the drive's listing time
        with self.assertRaises(OSError) as caught:
            os.listdir(drive.path("withdrawn"))
        self.assertEqual(caught.exception.errno, errno.EACCES)
        self.assertIn("HTTP 401", drive.messages())


@requires_fuse
@cachedrive_only
class HttpsBasicNginxTest(ShareTests, DriveTestCase):
    auth = Auth("basic", "alice", PASSWORD)
    make_server = staticmethod(lambda root, **kwargs: Nginx(root, webdav=True, **kwargs))
    user_file_name = "htpasswd"


@requires_fuse
@cachedrive_only
class HttpsDigestApacheTest(ShareTests, DriveTestCase):
    auth = Auth("digest", "bob", PASSWORD)
    make_server = staticmethod(Apache)
    user_file_name = "users"

    def test_upload_after_the_nonce_went_stale_is_whole(self):
        # A nonce goes stale after seconds here, after minutes on a real
        # server: an upload under way must then be sent again, whole.
        root = os.path.join(self.tmp, "stale")
        os.makedirs(root)
        server = Apache(root, tls=self.ca, auth=self.auth,
                        extra_config="AuthDigestNonceLifetime 2").start()
        self.addCleanup(server.remove)
        drive = self.mount(server.url("dav"),
                           extra_args=["--netrc-file", self.netrc, "--cacert", self.ca.cert])
        for size in (4 * MiB, 5 * MiB + 1):
            data = os.urandom(size)
            with open(drive.path("f.bin"), "wb") as f:
                f.write(data)
                time.sleep(3)
            with open(os.path.join(root, "f.bin"), "rb") as f:
                self.assert_same_bytes(f.read(), data, "the server's copy")
        self.assertIn(("PUT", 401), [(r[0], r[2]) for r in server.requests()])
        self.assertIn(("PUT", 401), [(r[0], r[2]) for r in server.requests()])


@requires_fuse
@cachedrive_only
class ClientCertificateTest(DriveTestCase):
    def test_server_that_requires_a_client_certificate(self):
        ca = TestCA()
        self.addCleanup(ca.remove)
        root = tempfile.mkdtemp(prefix="certs-")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello")
        cert, key = ca.client()
        for server in (Nginx(root, webdav=True, tls=ca, verify_clients=True),
                       Apache(root, tls=ca, verify_clients=True)):
            with self.subTest(server=server.name):
                server.start()
                self.addCleanup(server.remove)
                out = start_drive(server.url("dav"), "--cacert", ca.cert)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn(f"127.0.0.1:{server.port}", out.stderr)
                self.assertIn("--cert FILE and --key FILE", out.stderr)
                drive = self.mount(server.url("dav"),
                                   extra_args=["--cacert", ca.cert, "--cert", cert, "--key", key])
                with open(drive.path("hello.txt")) as f:
                    self.assertEqual(f.read(), "hello")


@requires_fuse
@cachedrive_only
class AnswersTest(DriveTestCase):
    """What links, special files, free space and owners look like."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="answers-")
        with open(os.path.join(cls.root, "f.txt"), "w") as f:
            f.write("content")
        cls.server = Nginx(cls.root, webdav=True).start()
        cls.web = Nginx(cls.root).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()
        cls.web.remove()
        shutil.rmtree(cls.root, True)

    def test_links_and_special_files_are_not_supported(self):
        writable = self.mount(self.server.url("dav"))
        read_only = self.mount(self.web.url("json"))
        for drive, expected in ((writable, errno.ENOTSUP), (read_only, errno.EROFS)):
            for make in (lambda: os.symlink("f.txt", drive.path("link")),
                         lambda: os.link(drive.path("f.txt"), drive.path("hard")),
                         lambda: os.mkfifo(drive.path("fifo"))):
                with self.assertRaises(OSError) as caught:
                    make()
                self.assertEqual(caught.exception.errno, expected)
        self.assertEqual(sorted(os.listdir(self.root)), ["f.txt"])

    def test_free_space_is_not_a_full_disk(self):
        drive = self.mount(self.server.url("dav"))
        space = os.statvfs(drive.mountpoint)
        self.assertGreater(space.f_bavail * space.f_frsize, 1 << 40)
        self.assertGreaterEqual(space.f_blocks, space.f_bavail)
        self.assertGreater(space.f_ffree, 0)
        out = subprocess.run(["df", "-h", drive.mountpoint], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_presented_owner_group_and_mask(self):
        for args in (["--uid", "4321", "--gid", "8765", "--umask", "027"],
                     ["-o", "uid=4321,gid=8765,umask=027"]):
            with self.subTest(args=args):
                drive = self.mount(self.server.url("dav"), extra_args=args)
                for path, mode in ((drive.mountpoint, 0o750), (drive.path("f.txt"), 0o640)):
                    st = os.stat(path)
                    self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777),
                                     (4321, 8765, mode), path)
                os.chown(drive.path("f.txt"), 4321, 8765)
                os.chown(drive.path("f.txt"), -1, -1)
                for uid, gid in ((0, -1), (-1, 0), (4322, 8765)):
                    with self.assertRaises(PermissionError):
                        os.chown(drive.path("f.txt"), uid, gid)
                drive.stop()

    def test_url_with_credentials_is_refused(self):
        out = start_drive(f"http://alice:{PASSWORD}@127.0.0.1:{self.server.port}/dav/")
        self.assertEqual(out.returncode, 2, out.stderr)
        self.assertIn("--netrc-file", out.stderr)


if __name__ == "__main__":
    unittest.main()
