#!/usr/bin/python3
"""Writes a random-weight GGUF with the shapes of Qwen3-VL 8B's text decoder, for llama.cpp.

The comparison with llama.cpp (compare-with-llama-cpp) measures llama-bench on a model of the
same shapes as BenchmarkQwenModel's random one: llama.cpp's "qwen3" architecture with the text
decoder's hyperparameters (layers, widths, heads, QK-norm) read from the checkpoint's config.json,
and the real Qwen vocabulary, so that the embedding table and the head have their real size.

Speed does not depend on the values, only on the types and shapes, so the quantized blocks are
random bytes with finite scales in the range a trained model's have (weights of about ±0.05);
norm weights are ones. The tensor types follow llama-quantize's choices for the file type:
  Q4_0    every matrix Q4_0, the head Q6_K;
  Q4_K_M  Q4_K, with the head and half of the value and down projections (the first and last
          eighth of the layers, and every third in between) Q6_K.

Usage:
  /usr/bin/python3 write-random-gguf.py OUTPUT.gguf [--type Q4_0|Q4_K_M] [--config config.json]
      [--tokenizer tokenizer.json] [--seed N]
It needs numpy (Debian: python3-numpy) and llama.cpp's gguf-py: set GGUF_PY to its folder
(e.g. /work/peer/llama.cpp/gguf-py) or LLAMA_CPP to the llama.cpp source tree.
The defaults read the fixtures beside the checkout (../shared/fixtures).
"""

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
FIXTURES = HERE.parents[2] / "shared" / "fixtures"

_gguf_py = os.environ.get("GGUF_PY") or (
    os.path.join(os.environ["LLAMA_CPP"], "gguf-py") if "LLAMA_CPP" in os.environ else None
)
if _gguf_py:
    sys.path.insert(0, _gguf_py)
import gguf  # noqa: E402

Q = gguf.GGMLQuantizationType


def half_bytes(rng, count, low, high):
    """`count` float16 values uniform in [low, high], as pairs of bytes."""
    return rng.uniform(low, high, count).astype("<f2").view(np.uint8).reshape(count, 2)


def random_blocks(rng, qtype, rows, columns):
    """A (rows, bytes per row) array of random blocks of `qtype` with finite scales."""
    block_values, block_bytes = gguf.GGML_QUANT_SIZES[qtype]
    assert columns % block_values == 0, (qtype, columns)
    blocks = rows * (columns // block_values)
    data = rng.integers(0, 256, (blocks, block_bytes), dtype=np.uint8)
    if qtype == Q.Q4_0:
        # d, then 32 four-bit codes: w = d (q - 8).
        data[:, 0:2] = half_bytes(rng, blocks, 0.003, 0.005)
    elif qtype == Q.Q4_K:
        # d, dmin, twelve bytes of six-bit scales and mins, 256 four-bit codes:
        # w = d sc q - dmin m.
        data[:, 0:2] = half_bytes(rng, blocks, 0.0001, 0.00016)
        data[:, 2:4] = half_bytes(rng, blocks, 0.0001, 0.00016)
    elif qtype == Q.Q6_K:
        # 128 bytes of low bits, 64 of high bits, 16 int8 scales, d: w = d sc (q - 32).
        data[:, 192:208] = rng.integers(1, 17, (blocks, 16), dtype=np.uint8)
        data[:, 208:210] = half_bytes(rng, blocks, 0.00007, 0.0001)
    else:
        raise ValueError(f"no random blocks for {qtype.name}")
    return data.reshape(rows, -1)


def more_bits(layer, layers):
    # llama-quantize's choice of the layers whose value and down projections get Q6_K in Q4_K_M.
    return layer < layers // 8 or layer >= 7 * layers // 8 or (layer - layers // 8) % 3 == 2


def vocabulary(tokenizer_path, size):
    """Tokens, types and merges of a Hugging Face BPE tokenizer.json, padded to `size`."""
    tokenizer = json.loads(Path(tokenizer_path).read_text(encoding="utf-8"))
    model = tokenizer["model"]
    tokens = [f"[PAD{i}]" for i in range(size)]
    types = [gguf.TokenType.USER_DEFINED] * size
    for text, index in model["vocab"].items():
        if index < size:
            tokens[index] = text
            types[index] = gguf.TokenType.NORMAL
    for added in tokenizer.get("added_tokens", []):
        if added["id"] < size:
            tokens[added["id"]] = added["content"]
            types[added["id"]] = gguf.TokenType.CONTROL if added.get("special") else gguf.TokenType.USER_DEFINED
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    return tokens, types, merges


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", type=Path)
    parser.add_argument("--type", choices=["Q4_0", "Q4_K_M"], default="Q4_0")
    parser.add_argument("--config", type=Path, default=FIXTURES / "qwen3-vl-8b-config" / "config.json")
    parser.add_argument("--tokenizer", type=Path, default=FIXTURES / "qwen3-vl-tiny" / "tokenizer.json")
    parser.add_argument("--seed", type=int, default=20261215)
    args = parser.parse_args()

    config = json.loads(args.config.read_text(encoding="utf-8"))
    text = config.get("text_config", config)
    hidden = text["hidden_size"]
    layers = text["num_hidden_layers"]
    heads = text["num_attention_heads"]
    kv_heads = text["num_key_value_heads"]
    head_dim = text.get("head_dim", hidden // heads)
    intermediate = text["intermediate_size"]
    vocab = text["vocab_size"]

    k_quants = args.type == "Q4_K_M"
    base = Q.Q4_K if k_quants else Q.Q4_0

    # (name, numpy-order shape: rows then columns, type); one-dimensional tensors are float32 ones.
    tensors = [("token_embd.weight", (vocab, hidden), base)]
    for i in range(layers):
        wide = Q.Q6_K if k_quants and more_bits(i, layers) else base
        tensors += [
            (f"blk.{i}.attn_norm.weight", (hidden,), Q.F32),
            (f"blk.{i}.attn_q.weight", (heads * head_dim, hidden), base),
            (f"blk.{i}.attn_k.weight", (kv_heads * head_dim, hidden), base),
            (f"blk.{i}.attn_v.weight", (kv_heads * head_dim, hidden), wide),
            (f"blk.{i}.attn_output.weight", (hidden, heads * head_dim), base),
            (f"blk.{i}.attn_q_norm.weight", (head_dim,), Q.F32),
            (f"blk.{i}.attn_k_norm.weight", (head_dim,), Q.F32),
            (f"blk.{i}.ffn_norm.weight", (hidden,), Q.F32),
            (f"blk.{i}.ffn_gate.weight", (intermediate, hidden), base),
            (f"blk.{i}.ffn_up.weight", (intermediate, hidden), base),
            (f"blk.{i}.ffn_down.weight", (hidden, intermediate), wide),
        ]
    tensors += [("output_norm.weight", (hidden,), Q.F32), ("output.weight", (vocab, hidden), Q.Q6_K)]

    writer = gguf.GGUFWriter(args.output, "qwen3")
    writer.add_name(f"random Qwen3-VL 8B text decoder {args.type}")
    writer.add_context_length(4096)
    writer.add_embedding_length(hidden)
    writer.add_block_count(layers)
    writer.add_feed_forward_length(intermediate)
    writer.add_head_count(heads)
    writer.add_head_count_kv(kv_heads)
    writer.add_key_length(head_dim)
    writer.add_value_length(head_dim)
    writer.add_rope_freq_base(float(text.get("rope_theta", 1e6)))
    writer.add_layer_norm_rms_eps(float(text.get("rms_norm_eps", 1e-6)))
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_K_M if k_quants else gguf.LlamaFileType.MOSTLY_Q4_0)
    tokens, types, merges = vocabulary(args.tokenizer, vocab)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("qwen2")
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    writer.add_token_merges(merges)
    writer.add_bos_token_id(text.get("bos_token_id") or 151643)
    writer.add_eos_token_id(text.get("eos_token_id") or 151645)
    writer.add_pad_token_id(text.get("bos_token_id") or 151643)
    writer.add_add_bos_token(False)

    for name, shape, qtype in tensors:
        if qtype == Q.F32:
            writer.add_tensor_info(name, shape, np.dtype(np.float32), 4 * shape[0])
        else:
            block_values, block_bytes = gguf.GGML_QUANT_SIZES[qtype]
            row_bytes = shape[1] // block_values * block_bytes
            writer.add_tensor_info(name, (shape[0], row_bytes), np.dtype(np.uint8), shape[0] * row_bytes, qtype)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    rng = np.random.default_rng(args.seed)
    total = 0
    for name, shape, qtype in tensors:
        if qtype == Q.F32:
            data = np.ones(shape, dtype=np.float32)
        else:
            data = random_blocks(rng, qtype, *shape)
        writer.write_tensor_data(data)
        total += data.nbytes
    writer.close()
    print(f"wrote {args.output} ({args.type}, {total / 1e9:.2f} GB of tensors)")


if __name__ == "__main__":
    main()
