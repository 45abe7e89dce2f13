/* Code that touches an SSE register. */
	.text
	.globl uses_sse
uses_sse:
	pxor %xmm0, %xmm0
	ret
