#!/usr/bin/env bash
# Runs one command in a fresh VM and reports as that command does: boots the kernel that
# vm_image.sh made (QEMU with TCG: this machine's KVM cannot boot it) with this machine's root
# shared read-only under a tmpfs overlay, so the guest has this userspace and the freshly built
# binaries, and a writable share for results. Prints the command's output; exits with its status,
# or 1 when the VM did not boot, did not run it or did not finish within the time-out. With
# --systemd the VM boots systemd as its init, which runs the command as a service.
# WUXO_VM_EXTRA adds kernel arguments (systemd.log_level=debug systemd.log_target=kmsg, say).
#   run_in_vm.sh [--systemd] <vm image dir> <results dir> <time-out seconds> <command> [args...]
set -euo pipefail
boot=""
if [[ "$1" == --systemd ]]; then
    boot="wuxo.systemd=1"
    shift
fi
vm="$(cd "$1" && pwd)"
results="$2"
timeout_s="$3"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"

[[ -f "$vm/vm.env" ]] || { echo "run_in_vm: no VM image in $vm (vm_image.sh makes it)"; exit 1; }
source "$vm/vm.env"
rm -rf "$results"
mkdir -p "$results"
results="$(cd "$results" && pwd)"
cp "$vm/vm.env" "$results/vm.env"
printf '%q ' "$@" > "$results/command"
echo >> "$results/command"

start=$(date +%s)
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max -smp 2 -m 2048 \
    -nodefaults -no-reboot -display none -serial "file:$results/console.log" -monitor none \
    -kernel "$KERNEL_IMAGE" -initrd "$INITRD" \
    -append "console=ttyS0 quiet panic=-1 wuxo.init=$here/guest_init.sh wuxo.results=$results $boot ${WUXO_VM_EXTRA:-}" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=results,path="$results",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=results,mount_tag=results
qemu_status=$?
set -e
elapsed=$(( $(date +%s) - start ))

[[ -f "$results/output" ]] && cat "$results/output"
if [[ ! -f "$results/status" ]]; then
    if ((qemu_status == 124 || qemu_status == 137)); then
        echo "run_in_vm: the VM did not finish within ${timeout_s} s"
    else
        echo "run_in_vm: the VM ended (status $qemu_status) without running the command"
    fi
    echo "run_in_vm: the end of its console ($results/console.log):"
    tail -n 40 "$results/console.log" 2>/dev/null || true
    exit 1
fi
status="$(cat "$results/status")"
echo "run_in_vm: kernel $KERNEL_VERSION, ${elapsed} s from boot to power-off, status $status"
exit "$status"
