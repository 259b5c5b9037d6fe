function bx_busy(seconds)
  % Keeps the interpreter busy, as a computing loop would, instead of pause.
  t = tic;
  while toc(t) < seconds
  end
end
