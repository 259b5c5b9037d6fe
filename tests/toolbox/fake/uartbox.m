function out = uartbox(varargin)
  % Scripted Getc for uartboxread's tests: each call returns the next chunk
  % of the global FAKE_CHUNKS, then empty rows; FAKE_CALLS counts calls.
  global FAKE_CHUNKS FAKE_CALLS
  FAKE_CALLS = FAKE_CALLS + 1;
  if isempty(FAKE_CHUNKS)
    out = zeros(1, 0);
  else
    out = FAKE_CHUNKS{1};
    FAKE_CHUNKS(1) = [];
  end
end
