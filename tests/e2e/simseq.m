function s = simseq(n, seed)
  % The seeded byte sequence of uartsim's BURST and RECV, as a 1-by-n double
  % row: x <- mod(75*x + 74, 65537), byte = mod(x, 256). All values stay
  % below 2^23, so double arithmetic is exact.
  s = zeros(1, n);
  x = mod(seed, 65536);
  for i = 1:n
    x = mod(75 * x + 74, 65537);
    s(i) = mod(x, 256);
  end
end
