function a = fuzz_arg(k)
  % A random argument for position k of a call: any class Octave has,
  % empty, scalar, 2-D or large, with the values that break conversions.
  vals = [0, -0, 1, -1, NaN, Inf, -Inf, 1e300, -1e300, 2^63, -2^63, 2^64, ...
          2^31, -2^31, 2^31 - 1, 2^32, 4.9e-324, 0.5, 1.5, 2, 3, 4, 7, 8, 9, ...
          263, 9600, 115200, 32767, 32768, 1e12];
  if k == 7
    a = floor(rand() * 50);   % a Sleep that keeps clear short if an Init opens
    return;
  end
  r = rand();
  if r < 0.3
    a = vals(randi(numel(vals)));
  elseif r < 0.4
    a = vals(randi(numel(vals), randi(3), randi(4)));
  elseif r < 0.55
    len = randi(9) - 1;
    words = {'COM2', 'COM10', 'COM99', 'COM0', 'COM01', 'COMx', 'COM100', '', 'C', ...
             char(floor(rand(1, len) * 256))};
    a = words{randi(numel(words))};
    if numel(a) > 1 && rand() < 0.3
      a = [a; a];
    end
  elseif r < 0.7
    sizes = [0, 1, 3, 100, 5000, 1000000];
    n = sizes(randi(numel(sizes)));
    if n == 1000000 && rand() < 0.7
      n = 7;
    end
    a = uint8(floor(rand(1, n) * 256));
  else
    switch randi(14)
      case 1, a = {};
      case 2, a = {1, 'COM1'};
      case 3, a = struct('x', 1);
      case 4, a = struct([]);
      case 5, a = 1 + 2i;
      case 6, a = sparse([0 1 0]);
      case 7, a = sparse(0, 0);
      case 8, a = @sin;
      case 9, a = true(1, randi(3) - 1);
      case 10, a = single(vals(randi(numel(vals))));
      case 11, a = int8(-5);
      case 12, a = int64(9223372036854775807);
      case 13, a = zeros(0, 3);
      otherwise, a = uint16([1 2 3]);
    end
  end
end
