#!/usr/bin/env bash
# Makes what the VM tests boot, in the directory given: Debian's kernel (the version the
# linux-image-amd64 package depends on), fetched with apt-get download and unpacked there, not
# installed on this machine, with its module index; and an initramfs of static busybox, the few
# modules that mount this machine's root over virtio-9p under a tmpfs overlay, and the init that
# does it (initramfs_init.sh). The kernel is fetched once; the initramfs is made again each time
# (a second), and so is a copy of this machine's package database. Writes <dir>/vm.env for
# run_in_vm.sh.
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}

if [[ ! -f "$out/kernel/ready" ]]; then
    pkg="$(kernel_package)"
    if [[ -z "$pkg" ]]; then
        apt-get update -qq
        pkg="$(kernel_package)"
    fi
    [[ -n "$pkg" ]] || { echo "vm_image: no linux-image-amd64 in the package lists" >&2; exit 1; }
    version="${pkg#linux-image-}"
    rm -rf "$out/kernel" "$out/download"
    mkdir -p "$out/download" "$out/kernel"
    # apt-get download writes into the current directory; _apt cannot write to a root-only one, so
    # it fetches as root (its warning about that is expected). Package lists older than the
    # archive name a version it no longer has: they are brought up to date once.
    fetch() { (cd "$out/download" && apt-get download -qq "$pkg" 2> >(grep -v 'unsandboxed as root' >&2)); }
    if ! fetch; then
        apt-get update -qq
        pkg="$(kernel_package)"
        version="${pkg#linux-image-}"
        fetch
    fi
    dpkg-deb -x "$out"/download/"$pkg"_*.deb "$out/kernel/root"
    depmod -b "$out/kernel/root" "$version"
    rm -rf "$out/download"
    echo "$version" > "$out/kernel/ready"
fi
version="$(cat "$out/kernel/ready")"
root="$out/kernel/root"
vmlinuz="$root/boot/vmlinuz-$version"
[[ -f "$vmlinuz" ]] || { echo "vm_image: $vmlinuz is missing" >&2; exit 1; }

# The initramfs: busybox, the modules for virtio-9p and overlay in load order, the init.
staging="$out/initramfs"
rm -rf "$staging"
mkdir -p "$staging"/{bin,dev,proc,sys,lower,rw,newroot,modules}
cp /bin/busybox "$staging/bin/busybox"
: > "$staging/modules/order"
for m in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -d "$root" -S "$version" --show-depends "$m" | while read -r _ path _; do
        name="$(basename "$path")"
        if ! grep -qx "$name" "$staging/modules/order"; then
            cp "$path" "$staging/modules/$name"
            echo "$name" >> "$staging/modules/order"
        fi
    done
done
cp "$here/initramfs_init.sh" "$staging/init"
chmod 755 "$staging/init"
(cd "$staging" && find . | LC_ALL=C sort | "$staging/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) > "$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
rm -rf "$staging"

# This machine's package database in one file, for the VMs that install a package: dpkg reads
# its ~4000 files in ~30 s over 9p under emulation, the unpacked copy in the guest's memory in ~1 s.
tar -C /var/lib -cf "$out/dpkg.tar.new" dpkg
mv "$out/dpkg.tar.new" "$out/dpkg.tar"

cat > "$out/vm.env" <<ENV
KERNEL_VERSION=$version
KERNEL_IMAGE=$vmlinuz
KERNEL_MODULES=$root/lib/modules
INITRD=$out/initrd.gz
DPKG_DATABASE=$out/dpkg.tar
ENV
echo "vm_image: kernel $version, initramfs $(stat -c %s "$out/initrd.gz") bytes"
