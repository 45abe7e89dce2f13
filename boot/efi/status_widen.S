/*
 * widen_firmware_status(u32 status) -> u64: a 32-bit firmware status as the
 * stub compares it, the error bit moved from bit 31 to bit 63 and bits
 * 31-62 clear. Assembled into the host tests as well, so that they check
 * the instructions the thunk runs.
 */
	.text
	.globl widen_firmware_status
	.hidden widen_firmware_status
	.type widen_firmware_status, @function
widen_firmware_status:
	.code64
	mov	%edi, %eax
	rol	$1, %eax	/* bit 31 to bit 0; the write clears bits 32-63 */
	ror	$1, %rax	/* bit 0 to bit 63 */
	ret
	.size widen_firmware_status, . - widen_firmware_status

	.section .note.GNU-stack, "", @progbits
