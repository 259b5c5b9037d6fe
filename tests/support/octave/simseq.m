function s = simseq(n, seed)
  % The seeded byte sequence of uartsim's BURST and RECV, as a 1-by-n double
  % row, from uartsim itself (the test drivers name it in UARTBOX_UARTSIM),
  % so that the sequence is defined in one place.
  sim = getenv('UARTBOX_UARTSIM');
  if isempty(sim)
    error('simseq: UARTBOX_UARTSIM does not name uartsim');
  end
  file = [tempname() '.bin'];
  [status, out] = system(sprintf('"%s" --sequence %d %d --out "%s"', sim, n, seed, file));
  if status ~= 0
    error('simseq: uartsim --sequence %d %d failed: %s', n, seed, out);
  end
  fid = fopen(file, 'rb');
  s = fread(fid, Inf, 'uint8=>double')';
  fclose(fid);
  delete(file);
  if numel(s) ~= n
    error('simseq: uartsim wrote %d of %d bytes', numel(s), n);
  end
end
